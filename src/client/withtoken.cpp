#include <memory>
#include <string>
#include <utility>

#include "client/client.h"

namespace torv::client {

namespace {

class tokenClient final : public Client {
 public:
  tokenClient(std::shared_ptr<const Client> inner, std::string token, std::string traceparent)
      : inner_(std::move(inner)), token_(std::move(token)), traceparent_(std::move(traceparent)) {}

  DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path,
              RequestOptions options) const override {
    if (options.Token.empty()) options.Token = token_;
    if (options.TraceParent.empty()) options.TraceParent = traceparent_;
    return inner_->Do(ctx, method, path, std::move(options));
  }

 private:
  std::shared_ptr<const Client> inner_;
  std::string token_;
  std::string traceparent_;
};

}  // namespace

std::shared_ptr<const Client> WithToken(std::shared_ptr<const Client> inner, std::string token,
                                        std::string traceparent) {
  return std::make_shared<const tokenClient>(std::move(inner), std::move(token), std::move(traceparent));
}

}  // namespace torv::client
