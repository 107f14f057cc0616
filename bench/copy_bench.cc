// Copies one folder tree with copyDir, for bench/copy.sh to time against cp -r.
#include <string>

#include "base/output.h"
#include "world/copy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    PrintErr("usage: copy_bench SRC DST\n");
    return 2;
  }
  Status s = copyDir(argv[1], argv[2]);
  if (!s.ok()) {
    PrintErr(s.message() + "\n");
    return 1;
  }
  return 0;
}
