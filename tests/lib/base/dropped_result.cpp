// Compiled by nodiscard_check.cmake, never linked: with DROP defined, each
// dropped base::Result must be a compile error.
#include "lib/base/error.h"

base::Result<int> Answer() { return 42; }
base::Result<> Check() { return {}; }

struct Reader {
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read() = 0;
};

void Use(Reader& r) {
#ifdef DROP
  Answer();
  Check();
  r.Read();
  [] { return Check(); }();
#else
  (void)Answer();
  (void)Check();
  (void)r.Read();
  if (auto ok = Check(); !ok) return;
#endif
}
