// The unified log's format renderer.
//
// A directive is
//
//   %  [{markers}]  [flags]  [width | *]  [.precision | .*]  [length]  conversion
//
// The whole directive is parsed before any argument is read, so that a
// directive the renderer does not understand (an unknown conversion, or one
// cut off by the end of the format) is copied literally without pulling an
// argument: a stray "%y" must not shift every later argument.  Each known
// conversion pulls exactly the va_arg type printf would (after the default
// argument promotions), then the value is rendered by the host's snprintf
// with a rebuilt, fully numeric directive, so padding and precision behave
// exactly as in printf.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/types.h>

#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace qm::log {
namespace {

// Widths and numeric precisions are capped: a huge `*` value must not make
// one log line allocate gigabytes.
constexpr int kMaxPad = 4096;

enum class Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kBigL };

enum class Privacy { kDefault, kPublic, kPrivate };
enum class Kind { kPlain, kBool, kBOOL, kErrno };

struct Directive {
  Privacy privacy = Privacy::kDefault;
  Kind kind = Kind::kPlain;
  char flags[8] = {};  // subset of "-+ #0", each at most once
  bool width_star = false;
  int width = -1;
  bool has_precision = false;
  bool precision_star = false;
  int precision = -1;
  Length length = Length::kNone;
  char conversion = 0;
};

void AddFlag(Directive* d, char c) {
  size_t n = std::strlen(d->flags);
  if (std::strchr(d->flags, c) == nullptr && n + 1 < sizeof(d->flags)) {
    d->flags[n] = c;
  }
}

bool IsKnownConversion(char c) {
  return c != 0 && std::strchr("diuoxXcspfFeEgGaAn%", c) != nullptr;
}

// Reads the markers between the braces: comma-separated words, spaces
// around them ignored.
void ParseMarkers(const char* begin, const char* end, Directive* d) {
  const char* p = begin;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == ',')) ++p;
    const char* w = p;
    while (p < end && *p != ',') ++p;
    const char* we = p;
    while (we > w && we[-1] == ' ') --we;
    std::string word(w, we);
    if (word == "public") {
      d->privacy = Privacy::kPublic;
    } else if (word == "private" || word == "sensitive") {
      d->privacy = Privacy::kPrivate;
    } else if (word == "bool") {
      d->kind = Kind::kBool;
    } else if (word == "BOOL") {
      d->kind = Kind::kBOOL;
    } else if (word == "errno" || word == "darwin.errno") {
      d->kind = Kind::kErrno;
    }
    // Other markers (types and masks the platform knows) change nothing here.
  }
}

// Reads a decimal number, saturating at INT_MAX.
int ReadNumber(const char** pp) {
  const char* p = *pp;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  *pp = p;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Parses the directive starting just after '%'.  On success *end points past
// the conversion character; false when the format ends inside the directive
// (an unterminated marker block included).
bool ParseDirective(const char* p, Directive* d, const char** end) {
  if (*p == '{') {
    const char* close = std::strchr(p, '}');
    if (close == nullptr) return false;
    ParseMarkers(p + 1, close, d);
    p = close + 1;
  }
  while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) {
    AddFlag(d, *p);
    ++p;
  }
  if (*p == '*') {
    d->width_star = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    d->width = ReadNumber(&p);
  }
  if (*p == '.') {
    ++p;
    d->has_precision = true;
    if (*p == '*') {
      d->precision_star = true;
      ++p;
    } else {
      d->precision = ReadNumber(&p);  // "%.f" means precision 0
    }
  }
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') {
        d->length = Length::kHH;
        ++p;
      } else {
        d->length = Length::kH;
      }
      break;
    case 'l':
      ++p;
      if (*p == 'l') {
        d->length = Length::kLL;
        ++p;
      } else {
        d->length = Length::kL;
      }
      break;
    case 'q':  // BSD spelling of ll
      d->length = Length::kLL;
      ++p;
      break;
    case 'z':
      d->length = Length::kZ;
      ++p;
      break;
    case 'j':
      d->length = Length::kJ;
      ++p;
      break;
    case 't':
      d->length = Length::kT;
      ++p;
      break;
    case 'L':
      d->length = Length::kBigL;
      ++p;
      break;
    default:
      break;
  }
  if (*p == 0) return false;
  d->conversion = *p;
  *end = p + 1;
  return true;
}

// Appends snprintf(spec, value) to out.
template <typename T>
void AppendPrintf(std::string* out, const char* spec, T value) {
  char buf[256];
  int n = std::snprintf(buf, sizeof(buf), spec, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(buf)) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  size_t at = out->size();
  out->resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(&(*out)[at], static_cast<size_t>(n) + 1, spec, value);
  out->resize(at + static_cast<size_t>(n));
}

// Rebuilds the directive for the host's snprintf: flags, resolved width and
// precision, and `length` in place of the original length modifier.
std::string HostSpec(const Directive& d, const char* length, char conversion) {
  std::string spec = "%";
  spec += d.flags;
  if (d.width >= 0) spec += std::to_string(d.width);
  if (d.precision >= 0) spec += "." + std::to_string(d.precision);
  spec += length;
  spec += conversion;
  return spec;
}

// Pads `text` to the directive's width ('-' pads on the right).
void AppendPadded(std::string* out, const Directive& d, const char* text, size_t len) {
  size_t width = d.width > 0 ? static_cast<size_t>(d.width) : 0;
  bool left = std::strchr(d.flags, '-') != nullptr;
  if (!left && len < width) out->append(width - len, ' ');
  out->append(text, len);
  if (left && len < width) out->append(width - len, ' ');
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a signed integer argument as the length modifier says and widens it.
long long ReadSigned(Length length, va_list* ap) {
  switch (length) {
    case Length::kHH:
      return static_cast<signed char>(va_arg(*ap, int));
    case Length::kH:
      return static_cast<short>(va_arg(*ap, int));
    case Length::kL:
      return va_arg(*ap, long);
    case Length::kLL:
    case Length::kBigL:  // glibc reads %Ld as long long
      return va_arg(*ap, long long);
    case Length::kZ:
      return va_arg(*ap, ssize_t);
    case Length::kJ:
      return static_cast<long long>(va_arg(*ap, intmax_t));
    case Length::kT:
      return va_arg(*ap, ptrdiff_t);
    case Length::kNone:
      break;
  }
  return va_arg(*ap, int);
}

unsigned long long ReadUnsigned(Length length, va_list* ap) {
  switch (length) {
    case Length::kHH:
      return static_cast<unsigned char>(va_arg(*ap, unsigned int));
    case Length::kH:
      return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Length::kL:
      return va_arg(*ap, unsigned long);
    case Length::kLL:
    case Length::kBigL:
      return va_arg(*ap, unsigned long long);
    case Length::kZ:
      return va_arg(*ap, size_t);
    case Length::kJ:
      return static_cast<unsigned long long>(va_arg(*ap, uintmax_t));
    case Length::kT:
      return static_cast<unsigned long long>(static_cast<size_t>(va_arg(*ap, ptrdiff_t)));
    case Length::kNone:
      break;
  }
  return va_arg(*ap, unsigned int);
}

// Renders one known directive whose `*` values are already resolved.
void RenderDirective(const Directive& d, va_list* ap, std::string* out) {
  const char c = d.conversion;
  const bool integer = std::strchr("diuoxXc", c) != nullptr;
  const bool private_by_default = (c == 's' || c == 'p');
  const bool is_private = d.privacy == Privacy::kPrivate ||
                          (d.privacy == Privacy::kDefault && private_by_default &&
                           d.kind == Kind::kPlain);

  switch (c) {
    case '%':
      out->push_back('%');
      return;
    case 'n':
      // Never written through: a log line has no business storing into the
      // caller's memory.  The pointer is read so later arguments line up.
      (void)va_arg(*ap, void*);
      return;
    default:
      break;
  }

  if (integer) {
    const bool is_signed = (c == 'd' || c == 'i');
    long long sv = 0;
    unsigned long long uv = 0;
    if (c == 'c') {
      if (d.length == Length::kL) {
        uv = static_cast<unsigned long long>(va_arg(*ap, wint_t));
      } else {
        uv = static_cast<unsigned char>(va_arg(*ap, int));
      }
    } else if (is_signed) {
      sv = ReadSigned(d.length, ap);
    } else {
      uv = ReadUnsigned(d.length, ap);
    }
    if (is_private) {
      out->append("<private>");
      return;
    }
    const bool nonzero = is_signed ? sv != 0 : uv != 0;
    if (d.kind == Kind::kBool) {
      const char* t = nonzero ? "true" : "false";
      AppendPadded(out, d, t, std::strlen(t));
      return;
    }
    if (d.kind == Kind::kBOOL) {
      const char* t = nonzero ? "YES" : "NO";
      AppendPadded(out, d, t, std::strlen(t));
      return;
    }
    if (d.kind == Kind::kErrno) {
      long long e = is_signed ? sv : static_cast<long long>(uv);
      std::string t = "[" + std::to_string(e) + ": ";
      t += (e >= INT_MIN && e <= INT_MAX) ? q_strerror(static_cast<int>(e)) : "Unknown error";
      t += "]";
      AppendPadded(out, d, t.data(), t.size());
      return;
    }
    if (c == 'c') {
      std::string t;
      if (d.length == Length::kL) {
        AppendUtf8(&t, static_cast<uint32_t>(uv));
      } else {
        t.push_back(static_cast<char>(uv));
      }
      AppendPadded(out, d, t.data(), t.size());
      return;
    }
    if (is_signed) {
      AppendPrintf(out, HostSpec(d, "ll", c).c_str(), sv);
    } else {
      AppendPrintf(out, HostSpec(d, "ll", c).c_str(), uv);
    }
    return;
  }

  if (c == 's') {
    if (d.length == Length::kL) {
      const wchar_t* ws = va_arg(*ap, const wchar_t*);
      if (is_private) {
        out->append("<private>");
        return;
      }
      std::string t;
      if (ws == nullptr) {
        t = "(null)";
      } else {
        // The precision limits the bytes written; a character that would
        // not fit whole is left out, as printf does.
        size_t limit = d.precision >= 0 ? static_cast<size_t>(d.precision) : SIZE_MAX;
        for (const wchar_t* w = ws; *w != 0; ++w) {
          std::string one;
          AppendUtf8(&one, static_cast<uint32_t>(*w));
          if (t.size() + one.size() > limit) break;
          t += one;
        }
      }
      AppendPadded(out, d, t.data(), t.size());
      return;
    }
    const char* s = va_arg(*ap, const char*);
    if (is_private) {
      out->append("<private>");
      return;
    }
    if (s == nullptr) {
      // printf prints "(null)" (cut by the precision); do the same without
      // relying on the host.
      size_t n = 6;
      if (d.precision >= 0 && static_cast<size_t>(d.precision) < n) n = static_cast<size_t>(d.precision);
      AppendPadded(out, d, "(null)", n);
      return;
    }
    // With a precision the text need not be NUL-terminated: read at most
    // that many bytes.
    size_t n = d.precision >= 0 ? strnlen(s, static_cast<size_t>(d.precision)) : std::strlen(s);
    AppendPadded(out, d, s, n);
    return;
  }

  if (c == 'p') {
    void* v = va_arg(*ap, void*);
    if (is_private) {
      out->append("<private>");
      return;
    }
    char buf[32];
    int n = std::snprintf(buf, sizeof(buf), "0x%llx",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
    AppendPadded(out, d, buf, n > 0 ? static_cast<size_t>(n) : 0);
    return;
  }

  // Floating point: f F e E g G a A.
  if (d.length == Length::kBigL) {
    long double v = va_arg(*ap, long double);
    if (is_private) {
      out->append("<private>");
      return;
    }
    AppendPrintf(out, HostSpec(d, "L", c).c_str(), v);
  } else {
    double v = va_arg(*ap, double);
    if (is_private) {
      out->append("<private>");
      return;
    }
    AppendPrintf(out, HostSpec(d, "", c).c_str(), v);
  }
}

}  // namespace

std::string FormatV(const char* fmt, va_list ap_in) {
  std::string out;
  if (fmt == nullptr) return out;
  va_list ap;
  va_copy(ap, ap_in);
  const char* p = fmt;
  while (*p != 0) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      if (next == nullptr) {
        out.append(p);
        break;
      }
      out.append(p, static_cast<size_t>(next - p));
      p = next;
      continue;
    }
    const char* start = p;
    Directive d;
    const char* end = nullptr;
    if (!ParseDirective(p + 1, &d, &end)) {
      out.append(start);  // cut off by the end of the format
      break;
    }
    p = end;
    if (!IsKnownConversion(d.conversion)) {
      out.append(start, static_cast<size_t>(end - start));
      continue;
    }
    if (d.conversion != '%') {
      if (d.width_star) {
        int w = va_arg(ap, int);
        if (w < 0) {
          AddFlag(&d, '-');
          d.width = w == INT_MIN ? INT_MAX : -w;
        } else {
          d.width = w;
        }
      }
      if (d.precision_star) {
        int pr = va_arg(ap, int);
        d.precision = pr < 0 ? -1 : pr;  // negative: as if none was given
      }
    }
    if (d.width > kMaxPad) d.width = kMaxPad;
    if (d.conversion != 's' && d.precision > kMaxPad) d.precision = kMaxPad;
    RenderDirective(d, &ap, &out);
  }
  va_end(ap);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace qm::log
