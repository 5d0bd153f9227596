#include "client/client.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "client/internal/ca.h"
#include "client/internal/curl.h"
#include "client/internal/url.h"

namespace torv::client {

namespace {

using internal::Transfer;

constexpr char tooLargeText[] = "the answer is larger than the adapter accepts";
constexpr char cutShortText[] = "the connection closed before the answer's headers were complete";
// Idle handles kept for reuse; each holds its own kept-alive connections.
constexpr size_t maxIdleTransfers = 16;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Exchange collects one answer while libcurl delivers it.
struct Exchange {
  std::string body;
  Header headers;
  // headersEnded: the blank line that ends the final answer's headers arrived. libcurl
  // takes a connection closed after a status line or a part of the headers for a whole
  // answer without a body.
  bool headersEnded = false;
  bool tooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (len > MaxAnswerBytes - ex->body.size()) {
    ex->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  if (ex->body.empty()) {
    // With the length known, the body is read into one buffer: growing it by doubling
    // would copy and fault in a 32 MiB answer about twice over.
    uint64_t declared = 0;
    const std::string cl = ex->headers.Get("Content-Length");
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (ec == std::errc() && end == cl.data() + cl.size() && declared <= MaxAnswerBytes) {
      ex->body.reserve(size_t(declared));
    }
  }
  ex->body.append(data, len);
  return len;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->headers = Header();  // a new status line: any interim answer's headers are dropped
    ex->headersEnded = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    ex->headersEnded = true;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->headers.Add(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
  }
  return line.size();
}

// Gives each new TLS context the trust store built once in New: parsing the system's roots
// for every connection would cost milliseconds that cancellation could not interrupt.
CURLcode onSSLContext(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

base::Error checkMethod(std::string_view method) {
  bool ok = !method.empty();
  for (unsigned char c : method) ok = ok && c != 0 && isTokenChar(c);
  if (ok) return {};
  return base::Error::New(fmt::format("invalid method \"{}\"", method));
}

// A control character in a header value would end the header early and let the rest of
// the value become a header or request of its own.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  Slist headers;
  bool write = false;   // changes state on the server: sent at most once
  bool dryRun = false;  // asks the server to apply nothing
};

// isWrite: a request the server may act on. GET and HEAD only read, unless the caller says
// the route acts (a GET that starts or stops a service).
bool isWrite(std::string_view method, const RequestOptions& options) {
  return options.Acts || (method != "GET" && method != "HEAD");
}

class CurlClient final : public Client {
 public:
  CurlClient(std::string base, std::string token, std::string userAgent, internal::X509StorePtr trust,
             std::chrono::milliseconds timeout)
      : base_(std::move(base)),
        token_(std::move(token)),
        userAgent_(std::move(userAgent)),
        trust_(std::move(trust)),
        timeout_(timeout),
        pool_(maxIdleTransfers) {}

  DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path,
              RequestOptions options) const override;

 private:
  base::Result<Request> build(std::string_view method, std::string_view path, RequestOptions& options) const;
  base::Result<Slist> headers(const RequestOptions& options, bool hasBody) const;
  void configure(CURL* easy, const Request& req, Exchange& ex) const;
  DoResult transportError(const Request& req, base::Error cause, bool maySent = false) const;

  std::string base_;
  std::string token_;
  std::string userAgent_;
  internal::X509StorePtr trust_;  // nullptr: no verification (insecure)
  std::chrono::milliseconds timeout_;
  mutable internal::TransferPool pool_;
};

base::Result<Slist> CurlClient::headers(const RequestOptions& options, bool hasBody) const {
  // Errors name the header, never its value: the value may be the token.
  const std::string& token = options.Token.empty() ? token_ : options.Token;
  if (!validHeaderValue(token)) return base::Fail("the automation token holds a character not allowed in a header");
  if (!validHeaderValue(userAgent_)) return base::Fail("invalid header field value for \"User-Agent\"");
  if (!validHeaderValue(options.IfMatch)) return base::Fail("invalid header field value for \"If-Match\"");
  if (!validHeaderValue(options.IdempotencyKey)) {
    return base::Fail("invalid header field value for \"Idempotency-Key\"");
  }
  if (!validHeaderValue(options.TraceParent)) return base::Fail("invalid header field value for \"traceparent\"");
  std::vector<std::string> lines;
  if (!options.Anonymous) lines.push_back("Authorization: Bearer " + token);
  lines.push_back("Accept: application/json");
  // "Name:" with nothing after it tells libcurl to send no such header at all.
  lines.push_back(userAgent_.empty() ? "User-Agent:" : "User-Agent: " + userAgent_);
  lines.push_back(hasBody ? "Content-Type: application/json" : "Content-Type:");
  if (!options.IfMatch.empty()) lines.push_back("If-Match: " + options.IfMatch);
  if (!options.IdempotencyKey.empty()) lines.push_back("Idempotency-Key: " + options.IdempotencyKey);
  if (!options.TraceParent.empty()) lines.push_back("traceparent: " + options.TraceParent);
  lines.push_back("Expect:");
  Slist list;
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list.get(), l.c_str());
    if (!next) return base::Fail("out of memory");
    (void)list.release();
    list.reset(next);
  }
  return list;
}

base::Result<Request> CurlClient::build(std::string_view method, std::string_view path,
                                        RequestOptions& options) const {
  Request req;
  req.method = std::string(method);
  req.write = isWrite(method, options);
  req.dryRun = options.DryRun;
  if (options.Body) {
    auto encoded = base::EncodeJSON(*options.Body);
    if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encoding the request body"));
    req.body = std::move(*encoded);
  }
  if (base::Error err = checkMethod(method)) return base::Fail(err);
  if (base::Error err = internal::checkPath(path)) return base::Fail(err);

  auto query = options.Query.value_or(std::map<std::string, std::vector<std::string>>{});
  if (options.DryRun) query["dryRun"] = {"true"};
  std::string encoded = internal::encodeQuery(query);
  req.url = base_ + "/api/v1" + std::string(path);
  if (!encoded.empty()) req.url += "?" + encoded;
  if (req.url.size() > MaxURLBytes) {
    return base::Fail(fmt::format("the request URL would be {} bytes, more than the {} the adapter sends",
                                  req.url.size(), MaxURLBytes));
  }

  auto list = headers(options, req.body.has_value());
  if (!list) return base::Fail(list.error());
  req.headers = std::move(*list);
  return req;
}

void CurlClient::configure(CURL* e, const Request& req, Exchange& ex) const {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy switches off every proxy, including those named by the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // HTTP/1.1 keeps one exchange per connection, which the handle pool relies on.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.write) {
    // libcurl sends a request again, on a new connection, when a reused connection closes
    // before any byte of the answer: the server may have read and applied the first copy.
    // A write therefore takes a new connection, which libcurl never retries, and closes it
    // afterwards; reads keep the kept-alive connections.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (timeout_.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (!trust_) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // libcurl loads no roots of its own; the callback installs the prepared store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust_.get());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, req.headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);

  const std::string& m = req.method;
  if (req.body || m == "POST" || m == "PUT" || m == "PATCH") {
    // A body-carrying method without a body still says Content-Length: 0, as servers
    // expect of POST, PUT and PATCH.
    const std::string& body = req.body ? *req.body : m;  // any live buffer for size 0
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? body.size() : 0));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

DoResult CurlClient::transportError(const Request& req, base::Error cause, bool maySent) const {
  TransportError te;
  te.Method = req.method;
  te.URL = internal::redactURL(req.url);
  te.Err = std::move(cause);
  te.OutcomeUnknown = req.write && !req.dryRun && maySent;
  return DoResult{std::nullopt, te.ToError()};
}

DoResult CurlClient::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        RequestOptions options) const {
  auto req = build(method, path, options);
  if (!req) return DoResult{std::nullopt, req.error()};
  if (base::Error err = ctx.Err()) return transportError(*req, err);

  auto transfer = pool_.Acquire();
  if (!transfer) return transportError(*req, base::Error::New("out of memory"));
  Exchange ex;
  configure(transfer->easy, *req, ex);
  internal::PerformResult done = internal::perform(*transfer, ctx);
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (done.multiError.empty()) pool_.Release(std::move(transfer));

  const bool maySent = done.maySent;
  if (done.aborted) return transportError(*req, done.aborted, maySent);
  if (!done.multiError.empty()) return transportError(*req, base::Error::New(done.multiError), maySent);
  if (ex.tooLarge) return transportError(*req, base::Error::New(tooLargeText), maySent);
  if (done.code != CURLE_OK) {
    std::string text = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(done.code);
    return transportError(*req, base::Error::New(std::move(text)), maySent);
  }
  if (!ex.headersEnded) return transportError(*req, base::Error::New(cutShortText), maySent);

  Response resp;
  resp.Status = static_cast<int>(status);
  resp.Headers = std::move(ex.headers);
  resp.Body = std::move(ex.body);
  if (resp.Status < 400) return DoResult{std::move(resp), {}};
  base::Error err = parseAPIError(resp.Status, resp.Body).ToError();
  return DoResult{std::move(resp), std::move(err)};
}

}  // namespace

std::string QueryString(const std::map<std::string, std::vector<std::string>>& query) {
  return internal::encodeQuery(query);
}

base::Result<std::shared_ptr<const Client>> New(std::string server, std::string token, std::string userAgent,
                                                std::string caCert, bool insecure,
                                                std::chrono::milliseconds timeout) {
  internal::globalInit();
  auto base = internal::parseBaseURL(server);
  if (!base) return base::Fail(base::Wrap(base.error(), "server URL"));
  std::vector<internal::X509Ptr> roots;
  if (!caCert.empty()) {
    auto loaded = internal::loadCACertificates(caCert);
    if (!loaded) return base::Fail(loaded.error());
    roots = std::move(*loaded);
  }
  internal::X509StorePtr trust;
  if (!insecure) {
    trust = internal::trustStore(roots);
    if (!trust) return base::Fail("building the trusted certificate set failed");
  }
  return std::make_shared<const CurlClient>(std::move(*base), std::move(token), std::move(userAgent),
                                            std::move(trust), timeout);
}

}  // namespace torv::client
