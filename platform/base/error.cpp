#include "platform/base/error.h"

#include "platform/base/text.h"

namespace moatline {

Error::Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

Error Error::Wrap(std::string text, Error cause, std::error_code code) {
  Error e(std::move(text), code ? code : cause.code_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(int err) {
  return Error(ErrnoText(err), std::error_code(err, std::generic_category()));
}

Error Error::FromCode(std::error_code code) { return Error(code.message(), code); }

std::string Error::Message() const {
  if (!cause_) return text_;
  return text_ + ": " + cause_->Message();
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace moatline
