// A locale that writes numbers with a decimal comma, as a host program may choose one, in force
// for the life of the object. The process goes back to the "C" locale afterwards.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tarlen {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_ALL, name) && *std::localeconv()->decimal_point == ',') {
        m_name = name;
        return;
      }
    }
    std::setlocale(LC_ALL, "C");
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Empty where the machine has none: scripts/build generates de_DE.UTF-8.
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace tarlen

// Skips the rest of the test where the machine has no locale with a decimal comma.
#define SKIP_WITHOUT_DECIMAL_COMMA(locale) \
  if ((locale).Name().empty())             \
  GTEST_SKIP() << "no locale with a decimal comma: scripts/build generates de_DE.UTF-8"
