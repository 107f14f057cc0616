/*
 * Tests JSON reading and the HTTPS fetch built on it. decode() runs parseFirstJsonValue on raw
 * text and readDoc walks the result through JsonView. GetJsonTest calls getJSON against local
 * HTTPS servers and passes each body to the same readDoc. The tables fix which documents read and
 * which fail, build inputs just at and just past kMaxJsonDepth and kMaxJsonValues, and check
 * status, redirect, body-shape, size, mirror and certificate handling by their exact messages.
 */
#include "net/json_fetch.h"

#include <gtest/gtest.h>

#include "https_server.h"
#include "workspace.h"

using testing_support::HttpsServer;
using testing_support::ScopedEnv;
using testing_support::TestCaFile;

namespace {

// A small record of the kind the catalogs read.
struct Doc {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::string inner;
  std::vector<std::string> items;
};

// Reads each field of Doc in turn and returns the first failing Status; the table below expects
// absent or null fields to leave the defaults and a field of the wrong kind to fail.
Status readDoc(const JsonView& v, Doc* d) {
  if (Status s = v.object(); !s.ok()) return s;
  if (Status s = v["name"].text(&d->name); !s.ok()) return s;
  if (Status s = v["count"].integer(&d->count); !s.ok()) return s;
  if (Status s = v["flag"].boolean(&d->flag); !s.ok()) return s;
  if (Status s = v["nested"]["inner"].text(&d->inner); !s.ok()) return s;
  // An element that is not text fails the whole read; WrongKindErrorsNameThePlace expects that
  // error to name the index, e.g. items[1].
  return v["items"].forEach([&](const JsonView& item) {
    std::string s;
    Status st = item.text(&s);
    d->items.push_back(s);
    return st;
  });
}

// A parse failure and a read failure both come back as the Result's status.
Result<Doc> decode(const std::string& text) {
  Result<nlohmann::json> j = parseFirstJsonValue(text);
  if (!j.ok()) return j.status();
  Doc d;
  if (Status s = readDoc(JsonView(*j), &d); !s.ok()) return s;
  return d;
}

// Each case gives the text, whether it must decode, and the name and count it must yield, covering
// null fields, text after the first value, duplicate keys, the int64 edge (9223372036854775807
// reads, one more fails), counts written as "5" or 21.0, wrong container kinds, empty input and an
// HTML page.
TEST(JsonRead, FollowsTheReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    int64_t count;
  } cases[] = {
      {R"({"name":"a","count":3,"flag":true})", true, "a", 3},
      {R"({"name":"a","extra":{"deep":[1,{"x":null}]},"nested":{"other":1}})", true, "a", 0},  // unknown keys
      {R"({})", true, "", 0},
      {R"(null)", true, "", 0},
      {R"({"name":null,"count":null,"flag":null,"nested":null,"items":null})", true, "", 0},
      {R"({"name":"a","count":1}{"name":"b"})", true, "a", 1},  // only the first value counts
      {R"({"name":"a"} trailing garbage)", true, "a", 0},
      {R"({"name":"a","name":"b"})", true, "b", 0},  // the later duplicate wins
      {R"({"count":9223372036854775807})", true, "", INT64_MAX},
      {R"({"name":5})", false, "", 0},
      {R"({"count":"5"})", false, "", 0},
      {R"({"count":21.0})", false, "", 0},
      {R"({"count":9223372036854775808})", false, "", 0},
      {R"({"flag":"true"})", false, "", 0},
      {R"({"nested":[]})", false, "", 0},
      {R"({"items":{}})", false, "", 0},
      {R"({"items":["a",1]})", false, "", 0},
      {R"([])", false, "", 0},
      {R"("text")", false, "", 0},
      {"", false, "", 0},
      {R"({"name":"a")", false, "", 0},
      {"<!DOCTYPE html><html><body>Bad gateway</body></html>", false, "", 0},
  };
  for (const Case& c : cases) {
    Result<Doc> d = decode(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text << " -> " << d.message();
    // Fields are compared only when both sides agree the text decodes, so a wrong verdict is
    // reported once.
    if (d.ok() && c.ok) {
      EXPECT_EQ(d->name, c.name) << c.text;
      EXPECT_EQ(d->count, c.count) << c.text;
    }
    if (!d.ok()) {
      EXPECT_FALSE(d.message().empty());
    }
  }
}

TEST(JsonRead, WrongKindErrorsNameThePlace) {
  Result<Doc> d = decode(R"({"items":["a",{"x":1}]})");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.message().find("items[1]"), std::string::npos) << d.message();
  EXPECT_NE(d.message().find("string"), std::string::npos) << d.message();
}

// The lone byte 0xFF is not valid UTF-8; it must become EF BF BD, the UTF-8 form of U+FFFD, with
// the bytes around it kept.
TEST(JsonRead, InvalidUtf8InStringsBecomesReplacementCharacters) {
  Result<Doc> d = decode(
      "{\"name\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonRead, NestingAndValueCountAreLimited) {
  // `depth` arrays or objects, each inside the one before.
  auto nested = [](size_t depth, const char* open, const char* innermost, const char* close) {
    std::string text;
    // The loop runs depth-1 times and innermost adds one level, so nested(3, "[", "[]", "]") is
    // "[[[]]]", three levels; each "{\"a\":[" opening adds two levels.
    for (size_t i = 1; i < depth; ++i) text += open;
    text += innermost;
    for (size_t i = 1; i < depth; ++i) text += close;
    return text;
  };
  // values(3) is "[0,0,0]": n zeros, plus the array itself makes n+1 values, so
  // values(kMaxJsonValues) is one over.
  auto values = [](size_t n) {
    std::string text = "[";
    for (size_t i = 1; i < n; ++i) text += "0,";
    return text + "0]";
  };
  struct Case {
    std::string text;
    const char* error_part;  // empty: decodes
  } cases[] = {
      {nested(kMaxJsonDepth, "[", "[]", "]"), ""},
      {nested(kMaxJsonDepth + 1, "[", "[]", "]"), "嵌套过深"},
      {nested(kMaxJsonDepth, "{\"a\":", "{}", "}"), ""},
      {nested(kMaxJsonDepth + 1, "{\"a\":[", "{}", "]}"), "嵌套过深"},
      // Megabytes of "[" took gigabytes of memory before reaching the end.
      {std::string(16 << 20, '['), "嵌套过深"},
      {values(kMaxJsonValues - 1), ""},  // with the array itself: exactly the limit
      {values(kMaxJsonValues), "值过多"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> j = parseFirstJsonValue(c.text);
    // Only 20 bytes and the size are shown, as some inputs are megabytes long.
    std::string shown = c.text.substr(0, 20) + "... (" + std::to_string(c.text.size()) + " bytes)";
    if (*c.error_part == '\0') {
      EXPECT_TRUE(j.ok()) << shown << ": " << j.message();
    } else {
      ASSERT_FALSE(j.ok()) << shown;
      EXPECT_NE(j.message().find(c.error_part), std::string::npos) << shown << ": " << j.message();
    }
  }
  // A document of many empty objects is bounded by the value count too.
  std::string objects = "[";
  // kMaxJsonValues objects here, one more after the loop, plus the array: two values over the
  // limit.
  for (size_t i = 0; i < kMaxJsonValues; ++i) objects += "{},";
  Result<nlohmann::json> j = parseFirstJsonValue(objects + "{}]");
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.message().find("值过多"), std::string::npos) << j.message();
}

class GetJsonTest : public ::testing::Test {
 protected:
  // Declared before the servers, so the variable is set before they are constructed.
  ScopedEnv ca_{"SSL_CERT_FILE", TestCaFile()};
  HttpsServer server_;
  HttpsServer mirror_;

  Status get(const Config* config, const std::string& primary, const std::string& alternative, Doc* d) {
    return getJSON(config, primary, alternative, [&](const JsonView& v) { return readDoc(v, d); });
  }
};

TEST_F(GetJsonTest, OnlyStatus200IsAccepted) {
  // 204 and 206 are refused too; each non-200 status must give exactly "HTTP <status>: <url>".
  for (int status : {200, 204, 206, 404, 503}) {
    std::string path = "/s" + std::to_string(status);
    server_.serve(path, R"({"name":"x"})", status);
    Doc d;
    Status s = get(nullptr, server_.url(path), "", &d);
    if (status == 200) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(d.name, "x");
    } else {
      EXPECT_EQ(s.message(), "HTTP " + std::to_string(status) + ": " + server_.url(path));
    }
  }
}

TEST_F(GetJsonTest, RedirectsAreFollowedAndErrorsNameTheUrlAskedFor) {
  server_.serve("/target", R"({"name":"moved"})");
  // The 404 message must name /to-missing, the URL first asked for, not /gone.
  server_.redirect("/to-ok", server_.url("/target"), 301);
  server_.redirect("/to-missing", server_.url("/gone"), 302);
  Doc d;
  Status ok = get(nullptr, server_.url("/to-ok"), "", &d);
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(d.name, "moved");
  EXPECT_EQ(get(nullptr, server_.url("/to-missing"), "", &d).message(),
            "HTTP 404: " + server_.url("/to-missing"));
}

TEST_F(GetJsonTest, BodyShapes) {
  server_.serve("/html", "<html><body>maintenance</body></html>", 200, "text/html");
  // The body arrives as 8 bytes then 10, split inside the object, so both chunks must be joined
  // before parsing.
  server_.handle("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(R"({"name":)", 8);
      } else if (offset == 8) {
        sink.write(R"("chunked"})", 10);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server_.handle("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes but sends an 11-byte prefix; returning false ends the response early,
    // and the fetch must fail.
    res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops before the announced length
      return sink.write(R"({"name":"cu)", 11);
    });
  });
  Doc d;
  Status html = get(nullptr, server_.url("/html"), "", &d);
  EXPECT_FALSE(html.ok());
  // An HTML page with status 200 must fail on its content, not as an HTTP status error.
  EXPECT_EQ(html.message().find("HTTP"), std::string::npos) << html.message();
  Status chunked = get(nullptr, server_.url("/chunked"), "", &d);
  EXPECT_TRUE(chunked.ok()) << chunked.message();
  EXPECT_EQ(d.name, "chunked");
  Status cut = get(nullptr, server_.url("/cut"), "", &d);
  EXPECT_FALSE(cut.ok());
}

TEST_F(GetJsonTest, OversizedBodyIsRefusedUnread) {
  // Far beyond any service document, far below what would strain memory.
  server_.serve("/huge", "[" + std::string(9 << 20, ' ') + "]");
  Doc d;
  Status s = get(nullptr, server_.url("/huge"), "", &d);
  EXPECT_EQ(s.message(), "响应过大（超过 8 MB）: " + server_.url("/huge"));
}

TEST_F(GetJsonTest, MirrorChoiceIsMadeBeforeTheRequest) {
  server_.serve("/doc", R"({"name":"official"})");
  mirror_.serve("/doc", R"({"name":"mirror"})");
  Config on;
  on.Mirror = true;
  Config off;
  struct Case {
    const Config* config;
    bool alternative;
    const char* want;
  } cases[] = {
      {&on, true, "mirror"}, {&on, false, "official"}, {&off, true, "official"}, {nullptr, true, "official"}};
  for (const Case& c : cases) {
    Doc d;
    Status s = get(c.config, server_.url("/doc"), c.alternative ? mirror_.url("/doc") : "", &d);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(d.name, c.want);
  }
  // A failing mirror is not followed by the official host.
  int before = server_.count("/doc");
  Doc d;
  EXPECT_EQ(get(&on, server_.url("/doc"), mirror_.url("/missing"), &d).message(),
            "HTTP 404: " + mirror_.url("/missing"));
  EXPECT_EQ(server_.count("/doc"), before);
}

TEST_F(GetJsonTest, UntrustedCertificateFailsWithTheClientError) {
  // The test expects failure whose message is not an HTTP status line, with Doc left untouched.
  HttpsServer impostor(false);
  impostor.serve("/doc", R"({"name":"x"})");
  Doc d;
  Status s = get(nullptr, impostor.url("/doc"), "", &d);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message().find("HTTP "), std::string::npos);
  EXPECT_EQ(d.name, "");
}

}  // namespace
