#include "base/error.h"

namespace torv::base {

namespace {
const std::string& emptyText() {
  static const std::string s;
  return s;
}
}  // namespace

Error Error::New(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : emptyText(); }

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

bool Error::Matches(const Error& target) const {
  return node_ && node_->is && node_->is(node_->payload.get(), target);
}

Error Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::New(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target) || e.Matches(target)) return true;
  }
  return false;
}

}  // namespace torv::base
