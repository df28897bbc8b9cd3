/*
 * Expands printf-style formats over type-erased arguments, writing mismatches into the text
 * instead of failing. FormatTo copies plain stretches and hands out arguments left to right, while
 * Arg::Render does the type-specific part, with AppendFloat for floating values.
 */
#include "shared/logging/format.h"

#include <cmath>

namespace varnix::logging {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision this gives the shortest text that reads back as the same double, so 0.1
  // stays 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  out.append(buf, r.ptr);
}

void FormatTo(std::string& out, std::string_view format, const Arg* args, size_t n) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    while (i < format.size() && format[i] == '+') {
      plus = true;
      ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // Settled before an argument is taken, so %% leaves next alone.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 's':
      case 'd':
      case 'v':
        a.Render(out, verb, plus && verb == 'v');
        break;
      // An unknown verb still uses up its argument: %x with 5 gives %!x(5).
      default:
        out += "%!";
        out += verb;
        out += '(';
        a.Render(out, 'v', false);
        out += ')';
    }
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      args[k].Render(out, 'v', false);
    }
    out += ')';
  }
}

}  // namespace varnix::logging
