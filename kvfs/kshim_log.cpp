// The kernel's printf: to the unified log (category "kext"), which a
// program shows when asked (QM_LOG_LEVEL, mount.qntfs -v).

#include "kvfs/kshim_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log/log.h"

namespace {

const qm::log::Logger& KextLog() {
  // Created once; never destroyed, so late log lines at process exit work.
  static const auto* logger =
      new qm::log::Logger("com.marrowbylabs.quillmere.ntfsmodule", "kext");
  return *logger;
}

}  // namespace

int kshim_printf(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int length = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (length < 0) return length;
  // The log takes the line without its newline.
  int n = length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
  KextLog().Log(qm::log::Level::kDefault, "%{public}.*s", n > 0 && text[n - 1] == '\n' ? n - 1 : n,
                text);
  return length;
}
