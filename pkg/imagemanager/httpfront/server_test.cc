// The HTTP front end through curl on its Unix socket, over a fake worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "pkg/imagemanager/httpfront/server.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::httpfront {
namespace {

using errord::Error;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the real worker so a test can see which operation a route called and choose how it
// ends. The server calls it from connection threads while the test thread reads the records, so
// the recorded state sits behind a mutex.
class FakeWorker final : public Worker {
 public:
  // Guards calls, lastOSS and lastOCI. It is not recursive, so an operation must not hold it while
  // calling note.
  std::mutex mu;
  std::vector<std::string> calls;
  // Read without the mutex, so a test sets it while no request is running. Left at its default it
  // converts to false, and the operations succeed.
  Error fail;  // every failing operation answers this
  api::OSSMountRequest lastOSS;
  api::OCIMountRequest lastOCI;

  // Takes and releases the mutex by itself; MountOSS and MountOCI lock again afterwards to store
  // their request.
  void note(const std::string& c) {
    std::lock_guard g(mu);
    calls.push_back(c);
  }
  // Returns a copy made under the lock, so the caller can inspect it while connection threads go
  // on recording.
  std::vector<std::string> Calls() {
    std::lock_guard g(mu);
    return calls;
  }

  errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest& r) override {
    note("MountOSS");
    {
      std::lock_guard g(mu);
      lastOSS = r;
    }
    // Checked after the call and the request are recorded, so a failing operation still leaves its
    // trace.
    if (fail) return fail;
    return api::MountInfo{.MountPoint = "/m/oss", .FilePath = "/m/oss/obj"};
  }
  errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest&) override {
    note("UnmountOSS");
    if (fail) return fail;
    return api::MountInfo{.MountPoint = "/m/oss", .FilePath = "/m/oss/obj"};
  }
  errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest&) override {
    note("MountNydus");
    if (fail) return fail;
    // FilePath stays unset here, which lets SuccessBodies check that an empty file path is still
    // written to the JSON.
    return api::MountInfo{.MountPoint = "/m/n", .Env = {"A=1"}, .ImageProcess = imageconfig::Process{.Cmd = {"sh"}}};
  }
  errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest&) override {
    note("UnmountNydus");
    if (fail) return fail;
    // The byte 0xff can't occur in valid UTF-8, so this value forces the reply encoder to deal
    // with text that JSON can't carry as it is.
    return api::MountInfo{.MountPoint = "/m/n", .Env = {"BAD=\xff"}};
  }
  errord::Result<api::OCIMountResponse> MountOCI(const api::OCIMountRequest& r) override {
    note("MountOCI");
    {
      std::lock_guard g(mu);
      lastOCI = r;
    }
    if (fail) return fail;
    return api::OCIMountResponse{.MountPath = "/m/oci"};
  }
  Error UnmountOCI(const api::OCIUmountRequest&) override {
    note("UnmountOCI");
    // An unset error means success, which the route turns into the plain body "ok".
    return fail;
  }
  Error CleanupDaemon(const api::CleanupDaemonRequest&) override {
    note("CleanupDaemon");
    return fail;
  }
  // Ignores fail, because the interface gives this operation no way to report an error.
  std::vector<api::DaemonInfo> ListDaemons() override {
    note("ListDaemons");
    return {};
  }
  errord::Result<std::vector<std::string>> ListMountedOCIImages() override {
    note("ListMountedOCIImages");
    if (fail) return fail;
    return std::vector<std::string>{};
  }
  errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails() override {
    note("ListMountedOCIDetails");
    if (fail) return fail;
    return std::vector<oci::OciMountRecord>{};
  }
};

// What curl saw of one response. A status of 0 means that no HTTP status was received.
struct Reply {
  int status = 0;
  std::string body;
};

// Runs a real Server on its own thread for each test and talks to it through a curl process, so
// the request parsing, the routes and the socket handling are all exercised. The socket lives in a
// temporary directory private to the test.
class HttpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.Sub("image.sock");
    // A stale file at the path is replaced by the socket.
    ASSERT_TRUE(util::AtomicWriteFile(socket_, "stale", 0644).ok());
    server_ = std::make_unique<Server>(worker_);
    // ServeHttp blocks until shutdown, so it needs its own thread; its result is kept for TearDown
    // to check.
    serving_ = std::thread([this] { served_ = server_->ServeHttp(socket_); });
    // Waits up to 2000 × 5 ms, about 10 seconds, for the server to come up.
    for (int i = 0; i < 2000; ++i) {
      struct stat st {};
      // The stale file already makes stat succeed, so existence proves nothing; only the change of
      // file type to a socket shows that the server has replaced it.
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no socket at " << socket_;
  }
  // The order matters: Shutdown makes ServeHttp return, the join waits for that, and only then can
  // served_ be read without a race. Joining first would wait forever on a healthy server.
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
    EXPECT_TRUE(errord::Is(served_, util::ErrEOF)) << served_.Message();
  }

  // Sends one request and waits for the reply. The response body goes to a file and the status
  // code to standard output, which keeps them apart. No body (nullopt) differs from an empty one:
  // an empty string still sends a request with data options. The output file is shared, so calls
  // must not overlap.
  Reply Curl(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt) {
    // curl passes the -X text on unchanged, which is how a lower-case "post" reaches the server.
    std::vector<std::string> args{"curl", "-sS", "--unix-socket", socket_, "-X", method, "-o", dir_.Sub("body"),
                                  "-w", "%{http_code}"};
    // The body is fed through standard input, and --data-binary keeps its bytes as they are,
    // newlines included.
    if (body) args.insert(args.end(), {"--data-binary", "@-", "-H", "Content-Type: application/json"});
    // The host name only fills the URL and the Host header; the connection goes to the Unix
    // socket.
    args.push_back("http://image" + path);
    auto res = util::Run(util::Background(), util::Command{.args = args, .stdin_data = body});
    // curl exits with zero on 400 and 500 replies too, so an error here means that the transfer
    // itself failed.
    EXPECT_FALSE(res.err) << res.err.Message() << ": " << res.stderr_data;
    auto data = util::ReadFile(dir_.Sub("body"));
    return Reply{std::atoi(res.stdout_data.c_str()), data ? *data : ""};
  }

  // Declared first and so destroyed last, after the server that uses the socket inside it.
  testsupport::TempDir dir_;
  logging::Capture cap_;
  std::string socket_;
  std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // Written by the serving thread; read only after that thread is joined.
  Error served_;
};

// One route with the exact texts expected from it. An empty badBody marks a route that takes no
// body, and an empty failure one that can't fail; the tests skip those checks.
struct RouteCase {
  std::string path, method, wrongMethod, badBody, failure;
};

// The failure texts end in "boom", the message FailuresAre500WithTheRoutesText gives the fake
// worker, so the two must change together.
const std::vector<RouteCase>& Routes() {
  static const std::vector<RouteCase> routes{
      {"/oss_mount", "POST", "mount only support post method", "invalid oss mount request format", "failed to mount, err = boom"},
      {"/oss_umount", "POST", "unmount only support post method", "invalid oss unmount request format", "failed to unmount, err = boom"},
      {"/nydus_mount", "POST", "nydus_mount only supports post method", "invalid nydus mount request format", "failed to mount nydus image, err = boom"},
      {"/nydus_umount", "POST", "nydus_umount only supports post method", "invalid nydus unmount request format", "failed to unmount nydus image, err = boom"},
      {"/oci_mount", "POST", "oci_mount only supports post method", "invalid oci mount request format", "failed to mount oci image, err = boom"},
      {"/oci_umount", "POST", "oci_umount only supports post method", "invalid oci umount request format", "failed to umount oci image, err = boom"},
      {"/cleanup_daemon", "POST", "cleanup_daemon only supports post method", "invalid cleanup daemon request format", "failed to cleanup daemon, err = boom"},
      {"/list_daemons", "GET", "list_daemons only supports GET method", "", ""},
      {"/list_oci_mounts", "GET", "list_oci_mounts only supports GET method", "", "failed to list oci mounts, err = boom"},
      {"/list_oci_mount_details", "GET", "list_oci_mount_details only supports GET method", "", "failed to list oci mount details, err = boom"},
  };
  return routes;
}

TEST_F(HttpFrontTest, WrongMethodsAndBadBodiesGetTheirRoutesTextsAndCallNothing) {
  for (const RouteCase& r : Routes()) {
    // Each list includes the right method in lower case, since methods are compared exactly.
    const std::vector<std::string> wrong = r.method == "POST" ? std::vector<std::string>{"GET", "post", "PUT"}
                                                              : std::vector<std::string>{"POST", "get"};
    for (const std::string& m : wrong) {
      // The body "{}" would decode, so the refusal can only come from the method.
      Reply rep = Curl(m, r.path, m == "GET" ? std::nullopt : std::optional<std::string>("{}"));
      EXPECT_EQ(rep.status, 400) << m << " " << r.path;
      EXPECT_EQ(rep.body, r.wrongMethod) << m << " " << r.path;
    }
    if (r.badBody.empty()) continue;
    // Covers text that isn't JSON, no text, JSON of the wrong shape, and an object with wrongly
    // typed fields. The last names a key for each kind of request, so it fails on every POST route
    // although unknown keys are ignored.
    for (const std::string& body : {std::string("not json"), std::string(""), std::string("[1]"),
                                    std::string("{\"image_url\": 5, \"endpoint\": 5, \"daemon_id\": 5}")}) {
      Reply rep = Curl("POST", r.path, body);
      EXPECT_EQ(rep.status, 400) << r.path << " " << body;
      EXPECT_EQ(rep.body, r.badBody) << r.path << " " << body;
    }
  }
  // Checked once after all the refusals: none of them may have reached the worker.
  EXPECT_THAT(worker_->Calls(), ::testing::IsEmpty());
  EXPECT_EQ(Curl("GET", "/nothing").status, 404);
}

TEST_F(HttpFrontTest, FailuresAre500WithTheRoutesText) {
  worker_->fail = Error::New("boom");
  for (const RouteCase& r : Routes()) {
    if (r.failure.empty()) continue;
    // "{}" decodes to a request with empty fields, which is enough to get past decoding and into
    // the failing worker.
    Reply rep = r.method == "POST" ? Curl("POST", r.path, "{}") : Curl("GET", r.path);
    EXPECT_EQ(rep.status, 500) << r.path;
    EXPECT_EQ(rep.body, r.failure) << r.path;
  }
  EXPECT_EQ(Curl("GET", "/list_daemons").status, 200);  // never fails
}

TEST_F(HttpFrontTest, SuccessBodies) {
  Reply umount = Curl("POST", "/oci_umount", R"({"image_url":"reg/app:1"})");
  EXPECT_EQ(umount.status, 200);
  EXPECT_EQ(umount.body, "ok");
  EXPECT_EQ(Curl("POST", "/cleanup_daemon", R"({"daemon_id":"abc"})").body, "ok");
  EXPECT_EQ(Curl("GET", "/list_daemons").body, "[]");
  // An empty list must appear as [], not as null.
  EXPECT_EQ(Curl("GET", "/list_oci_mounts").body, R"({"image_urls":[]})");
  EXPECT_EQ(Curl("GET", "/list_oci_mount_details").body, R"({"mounts":[]})");
  // The empty file_path is written out, while in the /oss_umount reply below the empty env and the
  // unset image_process are left out altogether.
  EXPECT_EQ(Curl("POST", "/nydus_mount", R"({"image_url":"x"})").body,
            R"({"mount_point":"/m/n","file_path":"","env":["A=1"],"image_process":{"cmd":["sh"]}})");
  // Text from an image that is not UTF-8 is replaced, not refused.
  Reply nydusUmount = Curl("POST", "/nydus_umount", R"({"image_url":"x"})");
  EXPECT_EQ(nydusUmount.status, 200);
  // The single byte 0xff comes back as the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(nydusUmount.body, "{\"mount_point\":\"/m/n\",\"file_path\":\"\",\"env\":[\"BAD=\xef\xbf\xbd\"]}");
  EXPECT_EQ(Curl("POST", "/oss_umount", R"({"endpoint":"e","bucket":"b","object":"o"})").body,
            R"({"mount_point":"/m/oss","file_path":"/m/oss/obj"})");

  // Unknown keys are ignored, key letter case is folded, a null is empty, trailing data after
  // the value is not read.
  Reply mount = Curl("POST", "/oci_mount", R"({"IMAGE_URL":"reg/app:2","other":[1,2]} trailing)");
  EXPECT_EQ(mount.status, 200);
  EXPECT_EQ(mount.body, R"({"mount_path":"/m/oci"})");
  EXPECT_EQ(worker_->lastOCI.ImageURL, "reg/app:2");
  EXPECT_EQ(Curl("POST", "/oci_mount", "null").status, 200);
  // The previous request left "reg/app:2" here, so the empty value shows that the null body did
  // reach the worker as an empty request.
  EXPECT_EQ(worker_->lastOCI.ImageURL, "");

  // The object-store mount passes the credentials on and its log line names none.
  Reply oss = Curl("POST", "/oss_mount",
                   R"({"endpoint":"e","bucket":"b","object":"o","access_key_id":"AKID","access_key_secret":"S3CRET"})");
  EXPECT_EQ(oss.status, 200);
  EXPECT_EQ(worker_->lastOSS.AccessKeyID, "AKID");
  EXPECT_EQ(worker_->lastOSS.AccessKeySecret, "S3CRET");
  // The checks for absent credentials would also pass with no log lines at all, so the test also
  // requires the mount's own line to be found.
  bool logged = false;
  for (const std::string& l : cap_.Lines()) {
    EXPECT_THAT(l, Not(HasSubstr("S3CRET")));
    EXPECT_THAT(l, Not(HasSubstr("AKID")));
    if (l.find("do mount take ") != std::string::npos) {
      logged = true;
      EXPECT_THAT(l, ::testing::ContainsRegex(R"(do mount take [0-9]+\.[0-9]{6} s, err = <nil>)"));
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(HttpFrontTest, KeepAliveChunkedAndContinue) {
  // Two requests on one connection (curl reuses it), a chunked body, and a body large enough
  // for curl to wait for "100 Continue".
  const std::string big = R"({"image_url":")" + std::string(4000, 'a') + R"("})";
  // Options after --next start afresh, so the socket and the data are given again. No JSON content
  // type is sent here, and the routes still have to decode the bodies.
  auto res = util::Run(util::Background(),
                       util::Command{.args = {"curl", "-sS", "--unix-socket", socket_, "-H", "Transfer-Encoding: chunked",
                                              "--data-binary", R"({"image_url":"c"})", "http://image/oci_umount",
                                              "--next", "--unix-socket", socket_, "--data-binary", big,
                                              "http://image/oci_mount"}});
  ASSERT_FALSE(res.err) << res.stderr_data;
  // Both replies go to standard output one after the other: "ok" from the unmount, then the
  // mount's JSON.
  EXPECT_EQ(res.stdout_data, R"(ok{"mount_path":"/m/oci"})");
  // The whole 4016-byte body must have arrived, not just its first part.
  EXPECT_EQ(worker_->lastOCI.ImageURL, std::string(4000, 'a'));
}

// The routes' adapter over the real worker hands on what each worker operation answers.
class RecordingMounts final : public api::OSSMounter, public api::NydusMounter {
 public:
  // The paths are built from the request, so a test can tell that its fields got through the
  // adapter: object "o" gives "/mnt/o" and "/mnt/o/f".
  errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest& r) override {
    return api::MountInfo{.MountPoint = "/mnt/" + r.Object, .FilePath = "/mnt/" + r.Object + "/f"};
  }
  errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest& r) override {
    // A reserved object name that selects the error path.
    if (r.Object == "never") return Error::New("no daemon x");
    return api::MountInfo{.MountPoint = "/mnt/" + r.Object, .FilePath = "/mnt/" + r.Object + "/f"};
  }
  errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest& r) override {
    return api::MountInfo{.MountPoint = "/n/" + r.ImageURL, .Env = {"A=1"}};
  }
  errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest& r) override {
    return api::MountInfo{.MountPoint = "/n/" + r.ImageURL};
  }
};

// Calls the adapter directly, with no server or socket, so the results are compared as values, not
// as JSON.
TEST(HttpFrontWorker, PassesOnTheWorkersMountInformation) {
  auto mounts = std::make_shared<RecordingMounts>();
  // One object implements both mounter interfaces and is handed over under each.
  auto w = api::NewHttpWorker(api::HttpWorkerConfig{.Nydus = mounts, .OSS = mounts});
  ASSERT_TRUE(w) << w.error().Message();
  std::shared_ptr<Worker> front = WorkerOf(*w);
  auto mounted = front->MountOSS({.Endpoint = "e", .Bucket = "b", .Object = "o"});
  ASSERT_TRUE(mounted) << mounted.error().Message();
  EXPECT_EQ(mounted->FilePath, "/mnt/o/f");
  auto unmounted = front->UnmountOSS({.Endpoint = "e", .Bucket = "b", .Object = "o"});
  ASSERT_TRUE(unmounted) << unmounted.error().Message();
  EXPECT_EQ(unmounted->MountPoint, "/mnt/o");
  EXPECT_EQ(unmounted->FilePath, "/mnt/o/f");
  auto never = front->UnmountOSS({.Endpoint = "e", .Bucket = "b", .Object = "never"});
  ASSERT_FALSE(never);
  // The message arrives unwrapped; the "failed to unmount" prefix is added by the route, not by
  // the adapter.
  EXPECT_EQ(never.error().Message(), "no daemon x");
  auto nydusOff = front->UnmountNydus({.ImageURL = "img"});
  ASSERT_TRUE(nydusOff) << nydusOff.error().Message();
  EXPECT_EQ(nydusOff->MountPoint, "/n/img");
}

// Both calls fail before serving starts, which is why they can run on the test thread; a call that
// did start serving would block here.
TEST(HttpFront, ServeHttpErrors) {
  auto w = std::make_shared<FakeWorker>();
  EXPECT_EQ(ServeHttp(w, "").Message(), "empty socket path");
  testsupport::TempDir dir;
  // The parent directories don't exist, so the socket can't be created. Only the prefix is
  // compared, because the rest is the underlying error's own text.
  Error err = ServeHttp(w, dir.Sub("missing/dir/s.sock"));
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to create unix socket " + dir.Sub("missing/dir/s.sock") + ": "));
}

}  // namespace
}  // namespace corvalod::imagemanager::httpfront
