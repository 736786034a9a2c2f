// The daemon record without privileges: the backend configuration and meta file formats, the
// files' modes, the command lines, the pid file, liveness, recovery from a meta file and the
// image process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "pkg/imagemanager/brisvelfs/daemon.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadText;
using testsupport::WriteText;

// The mask keeps the permission, set-ID and sticky bits and drops the file type. The struct starts
// at zero, so a missing file gives 0 and fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the text twice
// counts once.
int CountLines(const logging::Capture& cap, const std::string& text) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The manager's layout for one daemon below `root`.
DaemonMeta LayoutMeta(const std::string& root, const std::string& id, const std::string& sourceType) {
  const std::string d = root + "/daemons/" + id;
  DaemonMeta m;
  m.ID = id;
  m.Name = "name-" + id;
  m.CfgPath = d + "/backend.cfg";
  m.MountPoint = root + "/mnt/" + id;
  m.DaemonDir = d;
  m.DaemonLogPath = d + "/daemon.log";
  m.PidFilePath = d + "/pid";
  m.ImageMetaDir = root + "/image_metas/" + id;
  m.ChunkDBDir = root + "/chunk_db";
  m.SourceType = sourceType;
  // An image daemon has a cache directory and an image URL, an object daemon a single cache file.
  // The other source type's fields stay empty.
  if (sourceType == kSourceTypeNydus) {
    m.CacheDir = d + "/cache_dir";
    m.ImageURL = "registry.test/app:1";
  } else {
    m.CachePath = d + "/cache";
  }
  // The code under test writes into these directories, so they have to exist first. The cache
  // paths are left out: they are named in the record but not created.
  for (const auto& dir : {d, m.MountPoint, m.ImageMetaDir, m.ChunkDBDir, root + "/daemon_configs"}) {
    EXPECT_FALSE(util::Os().MkdirAll(dir, 0755));
  }
  return m;
}

// The default program path names no file, so a daemon built with it matches no running process.
DaemonOptions Options(const std::string& root, DaemonMeta meta, std::string binPath = "/nonexistent/brisvel_fs") {
  DaemonOptions o;
  o.binPath = std::move(binPath);
  // Has to come before the move below, because it still reads the ID from `meta`.
  o.savedPath = root + "/daemon_configs/" + meta.ID + ".json";
  o.meta = std::move(meta);
  // A short interval lets the tests that wait for the watcher finish quickly.
  o.timings.watchInterval = std::chrono::milliseconds(20);
  return o;
}

// Notes its arguments and answers with whatever the test has put in `err` or `result`; both may be
// changed between calls.
class FakeNydusClient final : public NydusClient {
 public:
  errord::Result<Bootstrap> FetchAndExtractBootstrapWithImageConfig(const util::Context&, const std::string& imageURL,
                                                                    const std::string& outputDir,
                                                                    const std::string& proxyURL) override {
    ++calls;
    lastArgs = {imageURL, outputDir, proxyURL};
    // The error takes precedence, so a test has to clear it before `result` is returned.
    if (err) return errord::Unexpected(err);
    return result;
  }
  std::atomic<int> calls{0};
  // From the latest call, in the order image URL, output directory, proxy URL.
  std::vector<std::string> lastArgs;
  errord::Error err;
  Bootstrap result;
};

// ---- backend configuration ------------------------------------------------------------------

TEST(BackendConfig, EncodingKeepsTheOrderAndLeavesOutEmptyValues) {
  BackendConfig c;
  c.BackendType = "oss";
  c.Oss = OssConfig{.Scheme = "https", .Endpoint = "oss.test", .BucketName = "b", .AccessKeyID = "AK",
                    .AccessKeySecret = "SK", .Timeout = 30, .RetryLimit = 3,
                    .Proxy = ProxyConfig{.URL = "http://p", .Fallback = true, .CheckInterval = 5}};
  c.Registry = RegistryConfig{};  // present but empty: written as {}
  // Compared as text, not as parsed JSON, because the key order is part of what is tested. The
  // proxy section also knows "check_pause_elapsed"; it is zero here, so no key appears for it.
  EXPECT_EQ(BackendConfigToJson(c).dump(),
            R"({"type":"oss","oss":{"scheme":"https","endpoint":"oss.test","bucket_name":"b",)"
            R"("access_key_id":"AK","access_key_secret":"SK","timeout":30,"retry_limit":3,)"
            R"("proxy":{"url":"http://p","fallback":true,"check_interval":5}},"registry":{}})");
  // "type" is the exception to leaving out empty values: it is written even when empty. The absent
  // sections give no key at all.
  EXPECT_EQ(BackendConfigToJson(BackendConfig{}).dump(), R"({"type":""})");
}

TEST(BackendConfig, DecodingTakesItsRangesAndIgnoresUnknownKeys) {
  // The limits are those of unsigned integers: retry_limit takes 8 bits (255 passes, 256 fails),
  // timeout 32 bits (4294967295 passes, one more fails) and check_pause_elapsed 64 bits. A value
  // outside is an error and is not wrapped, which would turn 256 into 0. A null section is
  // accepted, but a string in place of a boolean is not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"type":"oss","oss":{"retry_limit":255,"timeout":4294967295},"extra":1})", true},
      {R"({"type":"oss","oss":{"retry_limit":256}})", false},
      {R"({"type":"oss","oss":{"retry_limit":-1}})", false},
      {R"({"type":"oss","oss":{"timeout":1.5}})", false},
      {R"({"type":"oss","oss":{"timeout":4294967296}})", false},
      {R"({"type":"nydus","registry":{"skip_verify":"yes"}})", false},
      {R"({"type":"nydus","registry":{"proxy":{"check_pause_elapsed":18446744073709551615}}})", true},
      {R"({"type":7})", false},
      {R"([1])", false},
      {R"({"type":"oss","oss":null}   trailing text is not read)", true},
  };
  // Each case decodes into a new object, so nothing from an earlier case can hide a failure.
  for (const auto& c : cases) {
    BackendConfig cfg;
    // Decoding returns an error that is true on failure, so it is negated before it is compared
    // with `ok`.
    EXPECT_EQ(!DecodeBackendConfig(c.text, cfg), c.ok) << c.text;
  }
  BackendConfig cfg;
  ASSERT_FALSE(DecodeBackendConfig(R"({"type":"oss","oss":{"retry_limit":255,"proxy":{"url":"u"}}})", cfg));
  EXPECT_EQ(cfg.Oss->RetryLimit, 255);
  EXPECT_EQ(cfg.Oss->Proxy->URL, "u");
}

TEST(BackendConfig, DeepCopySharesNoSection) {
  BackendConfig t;
  t.BackendType = "oss";
  // Both sections hold a proxy, because a copy that duplicated the sections but shared what is
  // nested in them would pass a check of the outer fields alone.
  t.Oss = OssConfig{.Endpoint = "e", .Proxy = ProxyConfig{.URL = "p"}};
  t.Registry = RegistryConfig{.Host = "h", .Proxy = ProxyConfig{.URL = "q"}};
  BackendConfig c = t.DeepCopy();
  // The writes go to the copy and the checks read the original. With a shared section, a change
  // made for one daemon would show up in the configuration it was copied from.
  c.Oss->Endpoint = "changed";
  c.Oss->Proxy->URL = "changed";
  c.Registry->Proxy->URL = "changed";
  EXPECT_EQ(t.Oss->Endpoint, "e");
  EXPECT_EQ(t.Oss->Proxy->URL, "p");
  EXPECT_EQ(t.Registry->Proxy->URL, "q");
}

TEST(BackendConfig, LoadTemplateErrors) {
  testsupport::TempDir dir;
  BackendConfig c;
  // A file that can't be opened and a file that can't be parsed give different messages, and the
  // second one names the path.
  EXPECT_THAT(c.LoadTemplate(dir.Sub("missing")).Message(),
              HasSubstr("failed to open backend config template file, err= open "));
  WriteText(dir.Sub("bad"), "{not json");
  EXPECT_THAT(c.LoadTemplate(dir.Sub("bad")).Message(),
              HasSubstr("invalid json fmt file, path = " + dir.Sub("bad") + ", err = "));
  WriteText(dir.Sub("good"), R"({"type":"nydus","registry":{"host":"h","timeout":0}})");
  // The same object is used after two failed loads, so a failure must not keep a later load from
  // succeeding.
  ASSERT_FALSE(c.LoadTemplate(dir.Sub("good")));
  EXPECT_EQ(c.BackendType, "nydus");
  EXPECT_EQ(c.Registry->Host, "h");
  // A zero from the template disappears from what the daemon is given.
  EXPECT_EQ(BackendConfigToJson(c).dump(), R"({"type":"nydus","registry":{"host":"h"}})");
}

// ---- files ----------------------------------------------------------------------------------

TEST(DaemonFiles, MetaFileGoldenAndThroughTheDaemonDirectory) {
  testsupport::TempDir root;
  // The source type is the image one, so the text below covers the fields an object daemon leaves
  // empty: bootstrap, cache directory, image URL, environment and process.
  DaemonMeta m = LayoutMeta(root.path(), "abc", kSourceTypeNydus);
  m.BootstrapPath = m.DaemonDir + "/bootstrap";
  m.Env = {"PATH=/bin"};
  m.EnvResolved = true;
  m.ImageProcess = imageconfig::Process{.Entrypoint = {"/bin/sh"}, .Cwd = "/"};
  auto d = NewDaemon(Options(root.path(), m));
  ASSERT_FALSE(d->saveMeta());
  const std::string r = root.path();
  // The whole file is compared, key order and final newline included, since a later manager reads
  // it back. "cache_path" is written although it is empty, while the image process leaves out its
  // unset fields, here the command and the user.
  EXPECT_EQ(ReadText(d->savedPath()),
            R"({"id":"abc","name":"name-abc","cfg_path":")" + r + R"(/daemons/abc/backend.cfg","mount_point":")" + r +
                R"(/mnt/abc","daemon_dir":")" + r + R"(/daemons/abc","daemon_log_path":")" + r +
                R"(/daemons/abc/daemon.log","pid_file_path":")" + r + R"(/daemons/abc/pid","cache_path":"",)" +
                R"("image_meta_dir":")" + r + R"(/image_metas/abc","chunk_db_dir":")" + r +
                R"(/chunk_db","source_type":"nydus","bootstrap_path":")" + r +
                R"(/daemons/abc/bootstrap","cache_dir":")" + r +
                R"(/daemons/abc/cache_dir","image_url":"registry.test/app:1","env":["PATH=/bin"],)" +
                R"("env_resolved":true,"image_process":{"entrypoint":["/bin/sh"],"cwd":"/"}})" + "\n");
  // Others may read this file: it holds paths and image data, and the keys are kept in backend.cfg
  // instead.
  EXPECT_EQ(ModeOf(d->savedPath()), 0644u);

  // The temporary file lives in the daemon directory, never beside the meta files that recovery
  // reads whatever their names: with the daemon directory gone the write fails and the meta-file
  // directory holds only the old, whole file.
  const std::string before = ReadText(d->savedPath());
  // Takes away the place of the temporary file and leaves the target's directory intact. A writer
  // that put its temporary file beside the target would still succeed here.
  std::filesystem::remove_all(m.DaemonDir);
  EXPECT_THAT(d->saveMeta().Message(), HasSubstr("failed to open file " + d->savedPath() + ": "));
  EXPECT_EQ(ReadText(d->savedPath()), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.Sub("daemon_configs"))) ++files;
  // One file means the failed write left no partial file behind that recovery would take for a
  // daemon.
  EXPECT_EQ(files, 1);
}

TEST(DaemonFiles, BackendConfigIs0600EvenWhenItExistedWider) {
  testsupport::TempDir root;
  DaemonMeta m = LayoutMeta(root.path(), "abc", kSourceTypeOSS);
  // Longer than the new content, so writing over it without truncating would leave a tail that the
  // comparison below detects.
  WriteText(m.CfgPath, "old content that is longer than the new one ........................................");
  // The mode given when opening a file applies only if the file is created. For this existing one
  // the mode has to be narrowed explicitly, or the secret would stay readable by others.
  chmod(m.CfgPath.c_str(), 0644);
  auto o = Options(root.path(), m);
  o.config.BackendType = "oss";
  o.config.Oss = OssConfig{.Endpoint = "e", .AccessKeySecret = "secret"};
  auto d = NewDaemon(std::move(o));
  ASSERT_FALSE(d->applyConfig());
  EXPECT_EQ(ModeOf(m.CfgPath), 0600u);
  EXPECT_EQ(ReadText(m.CfgPath), R"({"type":"oss","oss":{"endpoint":"e","access_key_secret":"secret"}})" "\n");
  // And it reads back.
  ASSERT_FALSE(d->loadBackendConfig());
  // The secret survives the way through the file, so a recovered daemon gets its keys from there.
  EXPECT_EQ(d->Config().Oss->AccessKeySecret, "secret");
  // Without the directory, writing and reading both fail, each with its own prefix.
  std::filesystem::remove_all(m.DaemonDir);
  EXPECT_THAT(d->applyConfig().Message(), HasSubstr("failed to create config file, err = "));
  EXPECT_THAT(d->loadBackendConfig().Message(), HasSubstr("failed to load backend config, err = "));
}

TEST(DaemonFiles, CommandLines) {
  testsupport::TempDir root;
  const std::string r = root.path();
  auto oss = NewDaemon(Options(r, LayoutMeta(r, "o", kSourceTypeOSS)));
  const std::string od = r + "/daemons/o";
  // ElementsAre fixes the order as well as the content, so adding or moving a flag has to be
  // followed here.
  EXPECT_THAT(oss->buildMountArgs(),
              ElementsAre("mount", "--daemon", "--log-file", od + "/daemon.log", "--pid-file", od + "/pid", "--name",
                          "name-o", "--mountpoint", r + "/mnt/o", "--cache-file", od + "/cache", "--src", "oss", "--cfg",
                          od + "/backend.cfg", "--chunk-db-dir", r + "/chunk_db", "--image-meta-dir",
                          r + "/image_metas/o"));
  // Any source type other than "nydus" takes the object-store line, the empty one included.
  auto empty = NewDaemon(Options(r, LayoutMeta(r, "e", "")));
  // Twenty entries: "mount", "--daemon" and nine flags with a value each. Index 13 is the value
  // after "--src" at 12; the recovery test relies on the same position.
  EXPECT_EQ(empty->buildMountArgs().size(), 20u);
  EXPECT_EQ(empty->buildMountArgs()[13], "oss");

  DaemonMeta nm = LayoutMeta(r, "n", kSourceTypeNydus);
  nm.BootstrapPath = r + "/daemons/n/bootstrap";
  auto nydus = NewDaemon(Options(r, nm));
  const std::string nd = r + "/daemons/n";
  // The image line has "--cache-dir" in place of "--cache-file" and adds "--bootstrap" with its
  // value, which makes 22 entries.
  EXPECT_THAT(nydus->buildMountArgs(),
              ElementsAre("mount", "--daemon", "--log-file", nd + "/daemon.log", "--pid-file", nd + "/pid", "--name",
                          "name-n", "--mountpoint", r + "/mnt/n", "--cache-dir", nd + "/cache_dir", "--src", "nydus",
                          "--bootstrap", nd + "/bootstrap", "--cfg", nd + "/backend.cfg", "--chunk-db-dir",
                          r + "/chunk_db", "--image-meta-dir", r + "/image_metas/n"));
}

TEST(DaemonFiles, GetPidTable) {
  testsupport::TempDir root;
  DaemonMeta m = LayoutMeta(root.path(), "p", kSourceTypeOSS);
  auto d = NewDaemon(Options(root.path(), m));
  // Trailing newlines and a leading plus sign are accepted; a trailing space, an empty file and
  // letters are not. 99999999999 consists of digits but is too large for a 32-bit int. What can't
  // be used gives -1.
  struct Case {
    std::optional<std::string> content;  // none: no pid file
    int pid;
    bool warns;
  } cases[] = {
      {"42\n", 42, false}, {"42", 42, false},  {"42\n\n", 42, false}, {"+7\n", 7, false},
      {"42 \n", -1, true}, {"", -1, true},     {"x1", -1, true},      {"99999999999", -1, true},
      {std::nullopt, -1, false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, without which the case with no pid file would read the one
    // before it.
    std::filesystem::remove(m.PidFilePath);
    if (c.content) WriteText(m.PidFilePath, *c.content);
    logging::Capture cap;
    EXPECT_EQ(d->getPid(), c.pid) << c.content.value_or("(missing)");
    // A missing file is normal for a daemon that isn't running and is passed over silently. A file
    // that can't be parsed is logged, once per call.
    EXPECT_EQ(CountLines(cap, "can't parse daemon pid file"), c.warns ? 1 : 0) << c.content.value_or("(missing)");
    if (c.warns) {
      EXPECT_EQ(CountLines(cap, "daemon_id=p"), 1);
    }
    // False even for the cases that give a number: a process with that pid may exist, but its
    // executable is not the record's program. It comes after the counts, so anything it logs can't
    // change them.
    EXPECT_FALSE(d->IsAlive());
  }
}

// A process that runs `sleep`, and the resolved path of that program.
struct Sleeper {
  Sleeper() {
    auto path = util::LookPath("sleep");
    EXPECT_TRUE(path.has_value());
    // Resolved because the kernel reports the final file as a process's executable, and "sleep"
    // may itself be a symbolic link.
    program = ResolveBinPath(*path);
    // 300 seconds is far longer than the longest wait in these tests, 20 seconds, so the process
    // doesn't end on its own in the middle of one.
    auto p = util::Start(util::Background(), util::Command{.args = {program, "300"},
                                                           .stdout_to = util::Output::Null(),
                                                           .stderr_to = util::Output::Null()});
    EXPECT_TRUE(p.has_value());
    proc = std::move(*p);
  }
  // Signals and then waits. Without the wait the killed child would remain a zombie, whose pid
  // still exists, and liveness checks might not see it as gone.
  void Kill() {
    (void)proc->Signal(SIGKILL);
    (void)proc->Wait(util::Background());
  }
  std::string program;
  std::unique_ptr<util::Process> proc;
};

TEST(DaemonLiveness, TheExecutableMustBeExactlyTheProgramPath) {
  testsupport::TempDir root;
  Sleeper s;
  const std::string link = root.Sub("brisvel_fs-link");
  ASSERT_EQ(symlink(s.program.c_str(), link.c_str()), 0);
  DaemonMeta m = LayoutMeta(root.path(), "l", kSourceTypeOSS);
  // The test writes the pid file itself, so the sleeping process stands in the place of a started
  // daemon.
  WriteText(m.PidFilePath, std::to_string(s.proc->Pid()) + "\n");

  EXPECT_TRUE(NewDaemon(Options(root.path(), m, s.program))->IsAlive());
  // A program path that is a symbolic link never matches /proc/<pid>/exe, so it is resolved once
  // before a record gets it.
  EXPECT_FALSE(NewDaemon(Options(root.path(), m, link))->IsAlive());
  EXPECT_EQ(ResolveBinPath(link), s.program);
  EXPECT_TRUE(NewDaemon(Options(root.path(), m, ResolveBinPath(link)))->IsAlive());
  // A path that can't be resolved comes back unchanged, so a program that isn't installed yet
  // still leaves a usable path in the record.
  EXPECT_EQ(ResolveBinPath(root.Sub("missing")), root.Sub("missing"));
  // The pid now belongs to another program.
  EXPECT_FALSE(NewDaemon(Options(root.path(), m, "/usr/bin/brisvel_fs"))->IsAlive());
  s.Kill();
  // The pid file still names the old process, so it is the missing process that makes the answer
  // false and not a missing file.
  EXPECT_FALSE(NewDaemon(Options(root.path(), m, s.program))->IsAlive());
}

// ---- recovery -------------------------------------------------------------------------------

TEST(DaemonRecovery, LoadExistedRebuildsDeadAndLiveDaemons) {
  testsupport::TempDir root;
  Sleeper s;
  const std::string r = root.path();
  DaemonMeta m = LayoutMeta(r, "rec", kSourceTypeOSS);
  // Makes the two files recovery needs, the meta file and the backend configuration, and starts
  // nothing.
  auto writer = NewDaemon(Options(r, m));
  ASSERT_FALSE(writer->saveMeta());
  ASSERT_FALSE(writer->applyConfig());
  // A meta file of an older writer without "source_type".
  std::string text = ReadText(writer->savedPath());
  // Changed through the parser, so the file stays valid JSON. The missing key must fall back to
  // the object-store type and the unknown one must be ignored.
  auto doc = nlohmann::json::parse(text);
  doc.erase("source_type");
  doc["unknown_key"] = 1;
  WriteText(writer->savedPath(), doc.dump());

  {
    logging::Capture cap;
    // Only the program path is given. The ID, the directories and the other paths have to come
    // from the meta file.
    DaemonOptions o;
    o.binPath = s.program;
    auto d = NewDaemon(std::move(o));
    ASSERT_FALSE(d->LoadExisted(writer->savedPath()));
    EXPECT_EQ(d->ID(), "rec");
    EXPECT_EQ(d->SourceType(), "oss");
    EXPECT_EQ(d->buildMountArgs()[13], "oss");
    // No pid file has been written, so no process is found: the record loads as stopped and gets
    // no watcher.
    EXPECT_EQ(d->state.load(), DaemonStateStopped);
    EXPECT_FALSE(d->watcherActive.load());
    // Zero counts as long expired, so a recovered daemon that nobody uses can be collected after
    // reconciliation.
    EXPECT_EQ(d->expiredAt.load(), 0);
    EXPECT_EQ(CountLines(cap, "load non-active daemon"), 1);
  }

  // With a pid that belongs to the configured program, the same meta file now loads as a running
  // daemon.
  WriteText(m.PidFilePath, std::to_string(s.proc->Pid()));
  logging::Capture cap;
  DaemonOptions o;
  o.binPath = s.program;
  o.timings.watchInterval = std::chrono::milliseconds(20);
  auto live = NewDaemon(std::move(o));
  ASSERT_FALSE(live->LoadExisted(writer->savedPath()));
  EXPECT_EQ(live->state.load(), DaemonStateRunning);
  EXPECT_TRUE(live->watcherActive.load());
  EXPECT_EQ(CountLines(cap, "load active daemon"), 1);
  ASSERT_TRUE(live->stopChan());
  // The watcher refreshes the expiry while the process lives, and closes the signal once it is gone.
  const auto t0 = std::chrono::steady_clock::now();
  // Polls for the watcher's first refresh, which is due after about 20 ms. The 20-second bound
  // turns a watcher that never runs into a failed check and not an endless loop.
  while (live->expiredAt.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(live->expiredAt.load(), 0);
  // The signal must still be open here; otherwise the wait below would succeed without showing
  // that the process's end was noticed.
  EXPECT_FALSE(live->stopChan()->Closed());
  // An unmount keeps the watcher's end from restarting anything.
  live->userStopped.store(true);
  s.Kill();
  EXPECT_TRUE(live->stopChan()->WaitFor(std::chrono::seconds(20)));
  // Closing comes before the last two checks, so that the watcher has finished and can neither
  // still count as active nor log a remount afterwards.
  live->Close();
  EXPECT_FALSE(live->watcherActive.load());
  // No remount was logged, although the process died while the record was running: the stop flag
  // set before the kill prevents it.
  EXPECT_EQ(CountLines(cap, "try remount daemon"), 0);
}

TEST(DaemonRecovery, LoadExistedErrors) {
  testsupport::TempDir root;
  const std::string r = root.path();
  DaemonMeta m = LayoutMeta(r, "bad", kSourceTypeOSS);
  auto writer = NewDaemon(Options(r, m));
  // The backend configuration is deliberately not written, which is what the last case needs to
  // fail.
  ASSERT_FALSE(writer->saveMeta());
  const std::string whole = ReadText(writer->savedPath());

  // Each load uses a new daemon, so a failed attempt can't affect the next.
  auto load = [](const std::string& path) { return NewDaemon(DaemonOptions{})->LoadExisted(path).Message(); };
  EXPECT_THAT(load(r + "/daemon_configs/missing.json"), HasSubstr("failed to load from meta file, open "));
  WriteText(writer->savedPath(), whole.substr(0, whole.size() / 2));  // cut short
  EXPECT_THAT(load(writer->savedPath()), HasSubstr("invalid json format, "));
  // This is valid JSON with a string where a list belongs. It gets the same prefix as the cut
  // file, so the prefix covers wrong types as well as broken syntax.
  WriteText(writer->savedPath(), R"({"id":"bad","env":"notalist"})");
  EXPECT_THAT(load(writer->savedPath()), HasSubstr("invalid json format, "));
  // A whole meta file without its backend configuration file.
  WriteText(writer->savedPath(), whole);
  // The meta file is intact again, so loading gets past it and fails at the next step, the backend
  // configuration.
  EXPECT_THAT(load(writer->savedPath()), HasSubstr("failed to load backend config, err = open "));
}

// ---- image process --------------------------------------------------------------------------

TEST(DaemonImageProcess, ResolveTable) {
  testsupport::TempDir root;
  const std::string r = root.path();
  // The stored and the fetched process differ, so an answer shows which source it came from.
  const imageconfig::Process stored{.Entrypoint = {"/stored"}};
  const imageconfig::Process fetched{.Cmd = {"/fetched"}, .User = "1000"};

  // An object-store daemon is refused even with a process stored.
  {
    DaemonMeta m = LayoutMeta(r, "o", kSourceTypeOSS);
    m.ImageProcess = stored;
    auto d = NewDaemon(Options(r, m));
    EXPECT_EQ(d->ResolveImageProcess(util::Background()).error().Message(), "daemon o is not backed by a Nydus image");
  }
  // A stored process answers without the client; the copy is the caller's own.
  {
    DaemonMeta m = LayoutMeta(r, "s", kSourceTypeNydus);
    m.ImageProcess = stored;
    auto o = Options(r, m);
    auto client = std::make_shared<FakeNydusClient>();
    o.nydusClient = client;
    auto d = NewDaemon(std::move(o));
    auto p = d->ResolveImageProcess(util::Background());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(**p, stored);
    // Zero calls, as the client was there to be used but the stored process came first.
    EXPECT_EQ(client->calls.load(), 0);
  }
  // Rebuilt without a client and nothing stored.
  {
    auto d = NewDaemon(Options(r, LayoutMeta(r, "n", kSourceTypeNydus)));
    EXPECT_EQ(d->ResolveImageProcess(util::Background()).error().Message(),
              "image config resolver is unavailable for daemon n");
  }
  // Fetched: stored in memory and in the meta file.
  {
    DaemonMeta m = LayoutMeta(r, "f", kSourceTypeNydus);
    auto o = Options(r, m);
    o.proxyURL = "http://proxy";
    auto client = std::make_shared<FakeNydusClient>();
    // The bootstrap path is set to a value that must not reach the record: resolving the process
    // takes over the environment and the process and leaves the bootstrap alone.
    client->result = {.BootstrapPath = "ignored", .Env = {"A=1"}, .Process = fetched};
    o.nydusClient = client;
    auto d = NewDaemon(std::move(o));
    auto p = d->ResolveImageProcess(util::Background());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(**p, fetched);
    // The client gets the daemon's own directory and its configured proxy, in the order the
    // interface declares.
    EXPECT_THAT(client->lastArgs, ElementsAre("registry.test/app:1", m.DaemonDir, "http://proxy"));
    EXPECT_THAT(d->Env(), ElementsAre("A=1"));
    EXPECT_EQ(d->BootstrapPath(), "");
    auto saved = nlohmann::json::parse(ReadText(d->savedPath()));
    // Read from the file, since a restarted manager knows only what was saved there.
    EXPECT_EQ(saved.at("image_process").at("user"), "1000");
    EXPECT_EQ(saved.at("env_resolved"), true);
    // The second answer comes from the record.
    ASSERT_TRUE(d->ResolveImageProcess(util::Background()).has_value());
    EXPECT_EQ(client->calls.load(), 1);
  }
  // A fetch error, and an image without a process: nothing is stored.
  {
    auto o = Options(r, LayoutMeta(r, "x", kSourceTypeNydus));
    auto client = std::make_shared<FakeNydusClient>();
    client->err = errord::Error::New("registry down");
    o.nydusClient = client;
    auto d = NewDaemon(std::move(o));
    // The client's error is wrapped with the image URL, so the message says which image could not
    // be resolved.
    EXPECT_EQ(d->ResolveImageProcess(util::Background()).error().Message(),
              "resolve image process for registry.test/app:1: registry down");
    // The same daemon is asked again: a failed fetch is not remembered, and the next call goes
    // back to the client.
    client->err = {};
    client->result = {.Env = {"B=2"}};
    EXPECT_EQ(d->ResolveImageProcess(util::Background()).error().Message(),
              "image process config is unavailable for registry.test/app:1");
    // The second fetch did return "B=2", but without a process nothing is taken over, so the
    // record doesn't end up half filled.
    EXPECT_TRUE(d->Env().empty());
    // No other block uses the ID "x", so a file under this name could have come only from the two
    // failed attempts.
    EXPECT_FALSE(std::filesystem::exists(d->savedPath()));
  }
}

// ---- mount points ---------------------------------------------------------------------------

TEST(MountPoints, IsMountPointTable) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.Sub("plain").c_str(), 0755), 0);
  // The link points at a real mount point, so a check that followed it would answer true.
  ASSERT_EQ(symlink("/", dir.Sub("link-to-root").c_str()), 0);
  struct Case {
    std::string path;
    bool mountPoint;
  } cases[] = {
      {"/", true}, {"/proc", true}, {dir.Sub("missing"), false}, {dir.Sub("plain"), false},
      {dir.Sub("link-to-root"), false},  // the link itself, not what it names
  };
  for (const auto& c : cases) {
    // A missing path is an answer, false, and not an error, so the result has to hold a value in
    // each case.
    auto is = isMountPoint(c.path);
    ASSERT_TRUE(is.has_value()) << c.path << ": " << is.error().Message();
    EXPECT_EQ(*is, c.mountPoint) << c.path;
  }
  // Nothing to unmount on a plain or missing directory.
  for (const std::string& mp : {dir.Sub("plain"), dir.Sub("missing")}) {
    // The ID and the mount point are all the clean-up gets; the other fields stay empty.
    DaemonMeta m;
    m.ID = "m";
    m.MountPoint = mp;
    // False means no error. As nothing is mounted there, the call succeeds without the privileges
    // an unmount would need.
    EXPECT_FALSE(NewDaemon(DaemonOptions{.meta = m})->cleanMountPoint());
  }
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
