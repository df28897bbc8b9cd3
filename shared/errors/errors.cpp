/*
 * Builds error values and renders their text, with nested causes expanded through each cause's own
 * Error().
 */
#include "shared/errors/errors.h"

namespace varnix::errors {

Error New(std::string text) {
  return std::make_shared<TextError>(std::move(text));
}

std::string ErrorT::Error() const {
  std::string wrapped;
  for (const auto& e : origErrs_) {
    if (e) wrapped += e->Error();
  }
  std::string out;
  // The 4 covers the two separators, ": " and ", ", at two characters each.
  out.reserve(code_.View().size() + message_.size() + wrapped.size() + 4);
  out.append(code_.View()).append(": ").append(message_);
  if (!wrapped.empty()) out.append(", ").append(wrapped);
  return out;
}

Error MakeErrorT(ErrorCodeT code, std::string message, Error cause) {
  std::vector<errors::Error> orig;
  // A null cause is dropped, so the text then ends after the message.
  if (cause) orig.push_back(std::move(cause));
  return std::make_shared<ErrorT>(code, std::move(message), std::move(orig));
}

std::string Text(const Error& err) {
  return err ? err->Error() : std::string("<nil>");
}

}  // namespace varnix::errors
