// The static file handler: what it serves, and what it must never serve.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/fd.h"
#include "support/handler.h"
#include "support/process.h"
#include "support/reply.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-05-06 07:08:09 UTC
constexpr std::time_t kMtime = 1714979289;
// The same instant as kMtime in the form the header uses; the two have to be changed together.
constexpr const char* kMtimeText = "Mon, 06 May 2024 07:08:09 GMT";

// Builds a small site in a scratch directory for each test, with files placed around the root that
// must stay unreachable. Requests are filled in by hand and given to the handler, so paths arrive
// exactly as written, without a client tidying them first.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "site" is the root; "site2" beside it shares its name as a prefix.
    dir_.Write("site/index.html", "<h1>start</h1>");
    dir_.Write("site/app.js", "let a;");
    dir_.Write("site/sub/index.html", "sub index");
    dir_.Write("site/sub/page.css", "body{}");
    dir_.Write("site/dir with space/a b.txt", "spaced");
    fs::create_directories(dir_ / "site/empty");
    // The files outside the root contain the word SECRET, so a test can recognise a leak in a body
    // whatever path led to it.
    dir_.Write("secret.txt", "SECRET outside");
    dir_.Write("site2/secret.txt", "SECRET sibling");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "site/link-out");
    // A relative target counts from the link's own directory, so this leads out of site and into
    // its sibling.
    fs::create_symlink("../site2/secret.txt", dir_ / "site/link-sibling");
    fs::create_symlink(dir_.path(), dir_ / "site/dir-out");
    fs::create_symlink("app.js", dir_ / "site/link-in.js");
    fs::create_directories(dir_ / "site/out-index");
    // Here the directory is harmless and its index is the link that leads out, which catches a
    // check made only on the requested path.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "site/out-index/index.html");
    // Only this file has a known time; the caching tests therefore use app.js.
    SetMtime("site/app.js");
    handler_ = StaticFiles(dir_ / "site");
  }

  // The first entry is the access time, the second the modification time. Both have zero
  // nanoseconds, so the file's time is exactly the second that the header can express.
  void SetMtime(const char* name) {
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }

  // The path is passed on still percent-encoded. The request carries it twice, once joined with
  // the query and once alone, and ims is the If-Modified-Since value, where empty means none.
  ReplyWriter Get(const std::string& path, std::string query = "", std::string ims = "",
                  std::string method = "GET") {
    return RunHandler(handler_,
                      Request{method, query.empty() ? path : path + "?" + query, path, query, ims});
  }

  // A request with the headers the caching depends on.
  ReplyWriter GetWith(const std::string& path, std::string accept_encoding,
                      std::string if_none_match = "", std::string ims = "") {
    // There is no query, so the full target and the path are the same text.
    Request r{"GET", path, path, "", std::move(ims)};
    r.accept_encoding = std::move(accept_encoding);
    r.if_none_match = std::move(if_none_match);
    return RunHandler(handler_, r);
  }

  // Declared before the handler and therefore destroyed after it.
  testing::ScratchDir dir_;
  Handler handler_;
};

// The content of a gzip member, or "!" when it is not a valid one.
std::string Gunzip(const std::string& gz) {
  namespace zlib = boost::beast::zlib;
  // 18 bytes are the least a gzip member can have, a 10-byte header and an 8-byte trailer. The
  // three bytes compared are the format's signature and the number for deflate.
  if (gz.size() < 18 || gz.compare(0, 3, "\x1f\x8b\x08") != 0) return "!";
  zlib::inflate_stream inflate;
  // 15 selects the largest window, 32 KB, which can decode data made with any smaller one.
  inflate.reset(15);
  std::string out(1 << 20, '\0');
  zlib::z_params zs;
  // Skips the header and leaves out the trailer, because the stream decodes raw deflate data.
  // Taking exactly 10 bytes supposes a header without optional fields such as a file name.
  zs.next_in = gz.data() + 10;
  zs.avail_in = gz.size() - 18;
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  inflate.write(zs, zlib::Flush::finish, ec);
  // Reaching the end of the stream is reported through the error code too, but is the normal
  // outcome.
  if (ec && ec != zlib::error::end_of_stream) return "!";
  out.resize(zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(out.data(), out.size());
  // Reads four bytes, lowest first. The trailer of a 5290-byte text ends in AA 14 00 00, which
  // gives 0x14AA = 5290.
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(gz[at + i]);
    return v;
  };
  // The trailer holds the checksum of the content and then its length. Checking both catches
  // output that decodes without an error but is wrong or cut short.
  if (le32(gz.size() - 8) != crc.checksum() || le32(gz.size() - 4) != out.size()) return "!";
  return out;
}

TEST_F(StaticFilesTest, ServesFilesWithTypeAndLastModified) {
  ReplyWriter w = Get("/app.js");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "let a;");
  EXPECT_EQ(GetHeader(w, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(GetHeader(w, "Last-Modified"), kMtimeText);

  EXPECT_EQ(GetHeader(Get("/sub/page.css"), "Content-Type"), "text/css; charset=utf-8");
  // Escapes are decoded before the lookup. Doubled slashes and "." segments are dropped, so these
  // spellings reach the same files.
  EXPECT_EQ(Get("/dir%20with%20space/a%20b.txt").body(), "spaced");
  EXPECT_EQ(Get("/sub//page.css").body(), "body{}");
  EXPECT_EQ(Get("/./app.js").body(), "let a;");
  // A symlink that stays inside the root is fine.
  EXPECT_EQ(Get("/link-in.js").body(), "let a;");
}

TEST_F(StaticFilesTest, DirectoriesAnswerWithTheirIndexOrNotAtAll) {
  ReplyWriter root = Get("/");
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.body(), "<h1>start</h1>");
  EXPECT_EQ(GetHeader(root, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/sub/").body(), "sub index");

  ReplyWriter empty = Get("/empty/");  // no index, no listing
  EXPECT_EQ(empty.status(), 404);
  EXPECT_EQ(empty.body(), "404 page not found\n");
  EXPECT_EQ(GetHeader(empty, "Content-Type"), "text/plain; charset=utf-8");

  // Without the slash: a relative redirect, keeping the query.
  ReplyWriter redirect = Get("/sub", "a=1");
  EXPECT_EQ(redirect.status(), 301);
  // A relative target replaces the last segment, so from /sub it leads to /sub/. Relative links
  // inside the index page then resolve within the directory.
  EXPECT_EQ(GetHeader(redirect, "Location"), "sub/?a=1");
  // The name is escaped again in the header; a bare space would not be valid in a URL.
  EXPECT_EQ(GetHeader(Get("/dir%20with%20space"), "Location"), "dir%20with%20space/");

  // A file is not a directory.
  EXPECT_EQ(Get("/app.js/").status(), 404);
}

TEST_F(StaticFilesTest, MissingFilesAre404) {
  // The last two have broken escapes. They get the same answer as a missing file and not an error
  // of their own.
  for (const char* path : {"/missing.html", "/sub/missing", "/missing/", "/%zz", "/index.html%"}) {
    ReplyWriter w = Get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n") << path;
  }
}

TEST_F(StaticFilesTest, NothingOutsideTheRootIsEverServed) {
  // Covers parent segments, plain and encoded, encoded slashes and backslashes, zero bytes that
  // would cut a C string short, absolute paths and links that lead out. The two adjacent literals
  // have no comma between them and form one attempt, "/%2fetc%2fpasswd".
  const char* attempts[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/sub%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/../site2/secret.txt",
      "/..%2fsite2%2fsecret.txt",
      "/secret.txt%00.html",
      "/app.js%00",
      "/%00/../secret.txt",
      "//secret.txt",
      "/%2f"
      "etc%2fpasswd",
      "//etc/passwd",
      "/../../../../../../etc/passwd",
      "/link-out",
      "/link-sibling",
      "/dir-out/secret.txt",
      "/dir-out/site2/secret.txt",
      "/out-index/",
  };
  for (const char* path : attempts) {
    ReplyWriter w = Get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body().find("SECRET"), std::string::npos) << path;
    // A system's passwd file has an entry starting with this text, so it would show that the file
    // was sent.
    EXPECT_EQ(w.body().find("root:"), std::string::npos) << path;
  }
}

TEST_F(StaticFilesTest, IfModifiedSince) {
  struct Case {
    const char* ims;
    const char* method;
    int status;
  };
  // The answer is 304 when the file is no newer than the given date, so equal and later dates both
  // qualify. A date that does not parse is ignored and the file is sent in full.
  const Case cases[] = {
      {kMtimeText, "GET", 304},
      {kMtimeText, "HEAD", 304},
      {"Mon, 06 May 2024 07:08:10 GMT", "GET", 304},  // later
      {"Mon, 06 May 2024 07:08:08 GMT", "GET", 200},  // one second earlier
      {"Monday, 06-May-24 07:08:09 GMT", "GET", 304},
      {"Mon May  6 07:08:09 2024", "GET", 304},
      {"not a date", "GET", 200},
      {"", "GET", 200},
      // Dates the clock cannot hold are no dates; they never wrap into the past.
      {"Sun Nov  6 08:49:37 9194", "GET", 200},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "GET", 200},
      {"Tue, 19 Jan 2038 03:14:07 GMT", "GET", 304},
      {kMtimeText, "POST", 200},  // only GET and HEAD are conditional
  };
  for (const auto& c : cases) {
    ReplyWriter w = Get("/app.js", "", c.ims, c.method);
    EXPECT_EQ(w.status(), c.status) << c.ims << " " << c.method;
    EXPECT_EQ(GetHeader(w, "Last-Modified"), kMtimeText);
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
      // A 304 has no content to describe, yet it still carries Last-Modified, as checked above for
      // both outcomes.
      EXPECT_FALSE(HasHeader(w, "Content-Type"));
    } else {
      EXPECT_EQ(w.body(), "let a;");
    }
  }
}

TEST_F(StaticFilesTest, NamesStartingWithADotAreNeverServed) {
  dir_.Write("site/.hidden", "SECRET hidden");
  dir_.Write("site/.git/config", "SECRET git");
  dir_.Write("site/sub/.env", "SECRET env");
  dir_.Write("site/.dir/index.html", "SECRET index");
  // The links have ordinary names but point to hidden ones, so the rule has to look at the
  // resolved target as well as at the requested path.
  fs::create_symlink(".hidden", dir_ / "site/plain-name");
  fs::create_symlink(".dir", dir_ / "site/plain-dir");
  const char* attempts[] = {"/.hidden",    "/%2ehidden", "/.git/config",   "/sub/.env",
                            "/sub/%2Eenv", "/.dir/",     "/.dir",          "/plain-name",
                            "/plain-dir/", "/./.hidden", "/sub/../.hidden"};
  // "." and ".." as whole segments are resolved and not taken for hidden names. What must be
  // refused is the dotted name left after that, as in /sub/../.hidden.
  for (const char* path : attempts) {
    ReplyWriter w = Get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body().find("SECRET"), std::string::npos) << path;
  }
  // A dot inside a name is no hidden file.
  dir_.Write("site/name.with.dots", "dots");
  // The file was added after the handler had been created and is found all the same, so the
  // directory is looked at when the request comes.
  EXPECT_EQ(Get("/name.with.dots").body(), "dots");
}

// A FIFO (or any other file that is not a regular one) in the page's
// directory is neither waited for nor read.
TEST_F(StaticFilesTest, OnlyRegularFilesAreServed) {
  ASSERT_EQ(::mkfifo((dir_ / "site/pipe").c_str(), 0644), 0);
  fs::create_symlink("pipe", dir_ / "site/pipe-link.txt");
  for (const char* path : {"/pipe", "/pipe-link.txt"}) {
    // Shared with the detached thread, so the promise lives until the thread has set it, even if
    // this loop has moved on.
    auto done = std::make_shared<std::promise<int>>();
    auto status = done->get_future();
    // Opening a FIFO for reading normally blocks until someone opens it for writing. The request
    // runs on its own thread so that such a hang becomes a failure after 10 s and does not stop
    // the whole test run.
    std::thread([this, done, p = std::string(path)] { done->set_value(Get(p).status()); }).detach();
    if (status.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the request waits for a writer";
      // Lets the hanging open go on.
      Fd writer(::open((dir_ / "site/pipe").c_str(), O_WRONLY | O_NONBLOCK));
      // The thread uses the fixture through this, so the test may not end before the request has.
      status.wait();
      continue;
    }
    EXPECT_EQ(status.get(), 404) << path;
  }
}

TEST_F(StaticFilesTest, EntityTagsAnswerUnchangedFilesWith304) {
  ReplyWriter w = GetWith("/app.js", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(GetHeader(w, "Cache-Control"), "no-cache");
  const std::string etag = GetHeader(w, "ETag");
  // Two quotes and at least 16 characters between them. A weak tag would begin with W/ and fail
  // the next check.
  ASSERT_GE(etag.size(), 18u);
  EXPECT_EQ(etag.front(), '"') << "a strong tag";
  EXPECT_EQ(etag.back(), '"');

  struct Case {
    std::string if_none_match;
    std::string ims;
    int status;
  };
  const Case cases[] = {
      {etag, "", 304},
      {"W/" + etag, "", 304},  // If-None-Match compares weakly
      {"\"other\", " + etag, "", 304},
      {"*", "", 304},
      {"\"other\"", "", 200},
      // Entity tags, when named, decide alone.
      {"\"other\"", kMtimeText, 200},
      {"", kMtimeText, 304},
  };
  for (const Case& c : cases) {
    ReplyWriter r = GetWith("/app.js", "", c.if_none_match, c.ims);
    EXPECT_EQ(r.status(), c.status) << c.if_none_match << " / " << c.ims;
    // A 304 repeats the tag and the cache rule, so the client's stored copy keeps both.
    EXPECT_EQ(GetHeader(r, "ETag"), etag);
    EXPECT_EQ(GetHeader(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(r.body(), c.status == 304 ? "" : "let a;");
  }
  // Errors say no-cache too, so that a file added later is found.
  EXPECT_EQ(GetHeader(Get("/missing.js"), "Cache-Control"), "no-cache");
}

// A package update renames new files over the old ones, their sizes and
// times possibly the same: the next request gets the new content and tag.
TEST_F(StaticFilesTest, AReplacedFileIsServedNewAtOnce) {
  // The new content is also 6 bytes long and gets the same time, so a tag or a cache based on size
  // and modification time alone would miss the change.
  const std::string old_tag = GetHeader(Get("/app.js"), "ETag");
  dir_.Write("site/app.js.new", "let b;");
  fs::rename(dir_ / "site/app.js.new", dir_ / "site/app.js");
  SetMtime("site/app.js");
  ReplyWriter w = GetWith("/app.js", "", old_tag);
  // The old tag is sent along, so a 304 here would leave the client with the old content.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "let b;");
  EXPECT_NE(GetHeader(w, "ETag"), old_tag);
  EXPECT_EQ(GetWith("/app.js", "", GetHeader(w, "ETag")).status(), 304);
}

TEST_F(StaticFilesTest, TextGoesOutGzipCompressedToClientsThatAcceptIt) {
  std::string css;
  // 200 repetitive lines, 5290 bytes in all: large and regular enough that compression clearly
  // pays. The image file gets the same bytes, so only its type can explain a different treatment.
  for (int i = 0; i < 200; ++i) css += ".dial-" + std::to_string(i) + " { color: #123; }\n";
  dir_.Write("site/big.css", css);
  dir_.Write("site/big.png", css);  // not a type worth compressing
  const std::string plain_tag = GetHeader(GetWith("/big.css", ""), "ETag");

  // The second value says whether gzip is expected. Names are compared without regard to case, a
  // weight of zero in any spelling forbids, and an entry for gzip itself outweighs the wildcard in
  // either order.
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip;q=0.5", true},
      {"*", true},
      {"*;q=0, gzip", true},
      {"", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"deflate, *;q=0", false},
      {"gzip;q=0, *", false},
  };
  for (const auto& [accept, gzip] : cases) {
    ReplyWriter w = GetWith("/big.css", accept);
    EXPECT_EQ(w.status(), 200) << accept;
    // Sent with the uncompressed answer too. Without it a shared cache could give one client's
    // version to a client that cannot read it.
    EXPECT_EQ(GetHeader(w, "Vary"), "Accept-Encoding") << accept;
    EXPECT_EQ(GetHeader(w, "Content-Type"), "text/css; charset=utf-8") << accept;
    if (gzip) {
      EXPECT_EQ(GetHeader(w, "Content-Encoding"), "gzip") << accept;
      // Below 1322 bytes for the 5290-byte sheet.
      EXPECT_LT(w.body().size(), css.size() / 4) << accept;
      EXPECT_EQ(Gunzip(w.body()), css) << accept;
      EXPECT_NE(GetHeader(w, "ETag"), plain_tag) << "each encoding has a tag of its own";
    } else {
      EXPECT_FALSE(HasHeader(w, "Content-Encoding")) << accept;
      EXPECT_EQ(w.body(), css) << accept;
      EXPECT_EQ(GetHeader(w, "ETag"), plain_tag) << accept;
    }
  }
  // The compressed version's tag answers 304 for the compressed version.
  const std::string gz_tag = GetHeader(GetWith("/big.css", "gzip"), "ETag");
  EXPECT_EQ(GetWith("/big.css", "gzip", gz_tag).status(), 304);
  // The tag names the compressed bytes. This client would receive the plain ones, so its copy does
  // not count as current and the file is sent.
  EXPECT_EQ(GetWith("/big.css", "", gz_tag).status(), 200);

  // Images are not compressed, nor is a text that would not get smaller.
  for (const char* path : {"/big.png", "/app.js"}) {
    ReplyWriter w = GetWith(path, "gzip");
    EXPECT_FALSE(HasHeader(w, "Content-Encoding")) << path;
    // These files are the same for each client, so the answer does not depend on the header. For
    // the 6 bytes of app.js the gzip header and trailer alone would be larger than the content.
    EXPECT_FALSE(HasHeader(w, "Vary")) << path;
  }
  // Empty input must still give a complete member with a valid trailer; Gunzip would return "!"
  // for anything else.
  EXPECT_EQ(Gunzip(Gzip("")), "");
}

TEST_F(StaticFilesTest, RootIsRelativeToTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked. The handler is both created and run in between, so the test does not settle at which
  // of the two moments the root is resolved.
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  const ReplyWriter w = RunHandler(StaticFiles("site"), Request{"GET", "/sub/", "/sub/", "", ""});
  fs::current_path(before);
  EXPECT_EQ(w.body(), "sub index");
}

TEST(ContentTypeTest, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // Only the part after the last dot counts, in any case: app.js.map is JSON and archive.tar.gz is
  // not a tar type. Names with no extension, an empty one or an unknown one get the general binary
  // type.
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  // The three texts below are the same second in the three forms HTTP allows. Only the first form
  // is ever written; the others are accepted when parsing.
  const Clock::time_point t = Clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    std::time_t parsed = 0;
    ASSERT_TRUE(ParseHttpDate(text, parsed)) << text;
    EXPECT_EQ(parsed, 784111777) << text;
  }
  // The zone must read GMT, the day needs two digits, and month names and hours are checked
  // instead of being carried over into the next unit.
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    std::time_t parsed = 0;
    EXPECT_FALSE(ParseHttpDate(bad, parsed)) << bad;
  }
}

// Dates at the edges of what time_t (32 bits on some boards) and the system
// clock (nanoseconds up to 2262) can hold: refused where they cannot, never
// wrapped around.
TEST(HttpDateTest, DatesBeyondTheClockAreUnparsable) {
  // Decides the expected outcome for the rows that need more than 32 bits. One second past
  // 2147483647 parses only where time_t is wide.
  constexpr bool wide = sizeof(std::time_t) == 8;
  // The clock holds 2^63 nanoseconds, about 9223372036 seconds. 11 April 2262 is 9223286400 and
  // fits; a day later is 9223372800 and does not. The two-digit year 99 is read as 1999. The first
  // row is a valid date with the value -1, which is why success is returned separately from the
  // time.
  const struct {
    const char* text;
    bool ok;
    long long secs;
  } cases[] = {
      {"Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Tue, 19 Jan 2038 03:14:07 GMT", true, 2147483647},
      {"Tue, 19 Jan 2038 03:14:08 GMT", wide, 2147483648},
      {"Fri, 11 Apr 2262 00:00:00 GMT", wide, 9223286400},
      {"Sat, 12 Apr 2262 00:00:00 GMT", false, 0},
      {"Sun Nov  6 08:49:37 9194", false, 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", false, 0},
      {"Friday, 31-Dec-99 23:59:59 GMT", true, 946684799},
  };
  for (const auto& c : cases) {
    std::time_t parsed = 0;
    ASSERT_EQ(ParseHttpDate(c.text, parsed), c.ok) << c.text;
    if (c.ok) {
      // Widened so that the comparison has the same type on both sides whatever the size of
      // time_t.
      EXPECT_EQ(static_cast<long long>(parsed), c.secs) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrava::web
