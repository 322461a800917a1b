#include "instblocknode/framework/slice_cursor.h"

#include "instblocknode/framework/control.h"

namespace tarlen {

void GenNextSlice(const SliceCursor& cursor, uint32_t step, uint32_t limit) {
  InstBlockNode& node = cursor.next.GetOwner();
  cursor.store_origin = cursor.load_origin;
  cursor.store_len = cursor.load_len;
  cursor.load_origin = cursor.next;
  cursor.next += step;
  GprVariable more(node);
  more.Rebind(limit > cursor.next);
  Control branch(node);
  branch.If(more);
  cursor.load_len = step;
  branch.Else();
  cursor.load_len = limit - cursor.load_origin;
  cursor.next = limit;
  branch.Endif();
}

}  // namespace tarlen
