// Line sink of the checker; see fsck_out.h.

#include "fsck/fsck_out.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr int kLineMax = 1024;    // line buffer, terminator included
constexpr int kFormatMax = 2048;  // one call's formatted text, terminator included

struct Sink {
  fsck_line_fn cb = nullptr;
  void* ctx = nullptr;
  int len = 0;
  char line[kLineMax];
};

thread_local Sink t_sink;

void deliver(Sink& s) {
  s.line[s.len] = '\0';
  if (s.cb) s.cb(s.ctx, s.line);
  s.len = 0;
}

void append(Sink& s, const char* text, int n) {
  for (int i = 0; i < n; i++) {
    char c = text[i];
    if (c == '\n') {
      deliver(s);
      continue;
    }
    // A line that already holds 1023 characters goes out as a line of its
    // own; this character starts the next one.
    if (s.len >= kLineMax - 1) deliver(s);
    s.line[s.len++] = c;
  }
}

int vout(FILE* stream, const char* fmt, va_list ap) {
  Sink& s = t_sink;
  if (!s.cb) return vfprintf(stream, fmt, ap);
  char buf[kFormatMax];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return n;
  int kept = n < kFormatMax ? n : kFormatMax - 1;
  append(s, buf, kept);
  return n;
}

}  // namespace

void fsck_out_sink(fsck_line_fn cb, void* ctx) {
  Sink& s = t_sink;
  if (s.len > 0 && s.cb) deliver(s);
  s.cb = cb;
  s.ctx = ctx;
  s.len = 0;
}

int fsck_out_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vout(stdout, fmt, ap);
  va_end(ap);
  return n;
}

int fsck_out_fprintf(FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vout(stream, fmt, ap);
  va_end(ap);
  return n;
}
