/*
 * Sends list and watch GET requests to a Kubernetes API server through libcurl and turns the JSON
 * answers into lists and events. Each call builds a `transfer` on its own stack, which owns the
 * curl handles for that one request and drives them on the caller's thread until the answer ends,
 * the data callback stops it or the context is done. Body bytes flow from curl into `onWrite`,
 * which reads the status first and then either keeps an error body or passes the chunk to the
 * callback. `List` gathers the chunks into one document, while `Watch` cuts them into lines and
 * decodes each as an event. Calls share just the constant client settings, so the node and the pod
 * watch can run side by side.
 */
#include "pkg/resourcemanager/k8s_client.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "pkg/errord/format.h"

namespace corvalod::resourcemanager {

namespace {

// An error body is kept only this far, for the error text.
constexpr size_t kMaxErrorBody = 4096;
// A single watch event larger than this is no event of a node or a pod.
constexpr size_t kMaxEventBytes = 16 << 20;

// Makes a value fit for a URL query: "metadata.name=n1" becomes "metadata.name%3Dn1", so the
// selector's own "=" is not read as part of the query. curl allocates the result, hence the copy
// and the `curl_free`.
std::string escape(CURL* easy, const std::string& s) {
  char* e = curl_easy_escape(easy, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The message of a Kubernetes Status body, or the body itself.
std::string statusMessage(const std::string& body) {
  // Parsing without exceptions yields a value that is no object when the text is not JSON. That
  // also covers a body cut off at `kMaxErrorBody`, which is then returned as it stands.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("message") && j.at("message").is_string()) {
    return j.at("message").get<std::string>();
  }
  return body;
}

// One request on its own easy and multi handle; the context's end wakes the poll.
class transfer {
 public:
  // Both arguments are kept by reference and must outlive the transfer. An object serves one
  // `run`, since status, error texts and headers are not reset.
  transfer(const k8sClientConfig& cfg, const util::Context& ctx) : cfg_(cfg), ctx_(ctx) {}
  ~transfer() {
    // The registration goes first because its callback holds the raw multi handle freed below. The
    // easy handle then leaves the multi handle before either is cleaned up, and the header list is
    // freed last because curl does not copy it.
    wake_.Reset();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  CURL* easy() { return easy_; }

  // Runs the request to its end. `onData` receives the body of a 200 answer as it arrives and
  // returns false to end the transfer early (a success).
  errord::Error run(const std::string& url, const std::function<bool(std::string_view)>& onData) {
    if (!easy_ || !multi_) return errord::Error::New("curl: out of memory");
    url_ = url;
    // Only a pointer is kept, so the caller's function object has to live until `run` returns.
    onData_ = &onData;
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + cfg_.bearerToken).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, cfg_.userAgent.c_str());
    // Keeps curl from using signals, which act on the whole process and do not suit transfers
    // running on several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // The service account's CA alone: neither the system's bundle nor its directory.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    // curl copies the blob, so the `const_cast` never leads to a write and the local struct may go
    // out of scope.
    curl_blob ca{const_cast<char*>(cfg_.caPEM.data()), cfg_.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
    // No total time limit is set, because a watch may stay quiet for long; the context is what
    // bounds a request.
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    CURLM* multi = multi_;
    // The lambda captures the handle itself. `curl_multi_wakeup` may be called from another
    // thread, so a context that ends elsewhere interrupts the poll below.
    wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      // Checked before the first `curl_multi_perform` too, so a context that has already ended
      // sends no request.
      if (ctx_.Done()) return errord::Errorf("GET %s: %w", url_, ctx_.Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return errord::Errorf("GET %s: curl: %s", url_, curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || running == 0) break;
      // Sleeps until there is socket activity, a wakeup or one second has passed, then goes round
      // again to look at the context.
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return errord::Errorf("GET %s: curl: %s", url_, curl_multi_strerror(mc));
    }
    // The order of these checks decides which cause is reported. Stopping from `onWrite` makes
    // curl report a write error, so the context, `dataErr_` and `endedByHandler_` have to be
    // looked at before `result`. An HTTP error also comes before a curl error, because the
    // server's own message says more.
    if (ctx_.Done()) return errord::Errorf("GET %s: %w", url_, ctx_.Err());
    if (!dataErr_.empty()) return errord::Error::New(dataErr_);
    if (endedByHandler_) return {};
    if (status_ != 0 && status_ != 200) {
      return errord::Errorf("GET %s: the server answered %d: %s", url_, status_,
                            statusMessage(errorBody_));
    }
    if (result != CURLE_OK) {
      return errord::Errorf("GET %s: %s", url_, errbuf_[0] ? errbuf_ : curl_easy_strerror(result));
    }
    return {};
  }

  long status() const { return status_; }
  // Makes the transfer fail with `text` (a body the caller cannot read).
  void fail(std::string text) { dataErr_ = std::move(text); }

 private:
  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<transfer*>(user);
    const size_t n = size * count;
    // The headers are complete when the first body bytes arrive, so the response code is known
    // here and is fetched once.
    if (self->status_ == 0) curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &self->status_);
    if (self->status_ != 200) {
      if (self->errorBody_.size() < kMaxErrorBody) {
        // Appends just what still fits: with 4000 bytes kept and 1000 arriving, 96 are added. The
        // full `n` is returned all the same, since a smaller count would make curl abort the
        // transfer.
        self->errorBody_.append(data, std::min(n, kMaxErrorBody - self->errorBody_.size()));
      }
      return n;
    }
    if (!(*self->onData_)(std::string_view(data, n))) {
      // A callback that returns false after `fail` has reported an error; without `fail` it has
      // ended the transfer on purpose, which `run` treats as success.
      if (self->dataErr_.empty()) self->endedByHandler_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  const k8sClientConfig& cfg_;
  const util::Context& ctx_;
  CURL* easy_ = curl_easy_init();
  CURLM* multi_ = curl_multi_init();
  curl_slist* headers_ = nullptr;
  util::Context::Registration wake_;
  std::string url_;
  const std::function<bool(std::string_view)>* onData_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  long status_ = 0;
  std::string errorBody_;
  std::string dataErr_;
  bool endedByHandler_ = false;
};

class curlK8sClient final : public k8sAPI {
 public:
  explicit curlK8sClient(k8sClientConfig cfg) : cfg_(std::move(cfg)) {}

  errord::Result<k8sList> List(const util::Context& ctx, const std::string& resource,
                               const std::string& fieldSelector) override {
    transfer t(cfg_, ctx);
    const std::string url = cfg_.host + "/api/v1/" + resource +
                            "?fieldSelector=" + escape(t.easy(), fieldSelector);
    std::string body;
    std::function<bool(std::string_view)> collect = [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
    if (auto err = t.run(url, collect)) return errord::Unexpected(err);
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return errord::Unexpected(errord::Errorf("GET %s: the answer is no JSON object", url));
    k8sList out;
    // A missing or malformed "items" gives an empty list, not an error. A missing version likewise
    // stays empty, and `Watch` then leaves that parameter out.
    if (j.contains("items") && j.at("items").is_array()) {
      for (const auto& item : j.at("items")) out.items.push_back(item);
    }
    const auto rv = nlohmann::json::json_pointer("/metadata/resourceVersion");
    if (j.contains(rv) && j.at(rv).is_string()) out.resourceVersion = j.at(rv).get<std::string>();
    return out;
  }

  errord::Error Watch(const util::Context& ctx, const std::string& resource,
                      const std::string& fieldSelector, const std::string& resourceVersion,
                      const std::function<bool(const k8sEvent&)>& onEvent, bool* opened) override {
    *opened = false;
    transfer t(cfg_, ctx);
    std::string url = cfg_.host + "/api/v1/" + resource + "?watch=true&allowWatchBookmarks=true" +
                      "&fieldSelector=" + escape(t.easy(), fieldSelector);
    if (!resourceVersion.empty()) url += "&resourceVersion=" + escape(t.easy(), resourceVersion);
    // Chunks do not follow line borders, so the unfinished tail of one chunk waits here for the
    // rest of its line.
    std::string pending;
    std::function<bool(std::string_view)> lines = [&](std::string_view chunk) {
      *opened = true;
      pending.append(chunk);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The view points into `pending`, which must not change while the loop runs; the consumed
        // lines are therefore erased in one go afterwards.
        std::string_view line(pending.data() + start, nl - start);
        if (line.empty() || line == "\r") continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("type") || !j.at("type").is_string()) {
          t.fail("decode watch event: not a watch event");
          return false;
        }
        k8sEvent ev{.type = j.at("type").get<std::string>(),
                    .object = j.contains("object") ? j.at("object") : nlohmann::json()};
        // The callback's false ends the stream without `fail`, so `run` returns success and the
        // caller has to remember its own reason.
        if (!onEvent(ev)) return false;
      }
      pending.erase(0, start);
      // Measures the unfinished line that remains, so many small complete events in one chunk do
      // not count against the limit.
      if (pending.size() > kMaxEventBytes) {
        t.fail("decode watch event: event too large");
        return false;
      }
      return true;
    };
    auto err = t.run(url, lines);
    if (t.status() == 200) *opened = true;
    return err;
  }

 private:
  // Each transfer refers to these settings, so the client must outlive its calls.
  const k8sClientConfig cfg_;
};

}  // namespace

errord::Result<std::unique_ptr<k8sAPI>> newK8sClient(k8sClientConfig cfg) {
  static std::once_flag once;
  CURLcode init = CURLE_OK;
  std::call_once(once, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return errord::Unexpected(errord::Errorf("curl: %s", curl_easy_strerror(init)));
  // Nothing is contacted here; an address that is wrong but not empty shows up as an error of the
  // first request.
  if (cfg.host.empty()) return errord::Unexpected(errord::Error::New("no API server address"));
  return std::unique_ptr<k8sAPI>(std::make_unique<curlK8sClient>(std::move(cfg)));
}

}  // namespace corvalod::resourcemanager
