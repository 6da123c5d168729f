#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Loaded {
  bool returned = false;
  size_t end = 0;  // offset of the returned position
  XmlParseInfo info;
  XmlNode root;
};

void LoadInto(Loaded& out, const std::wstring& text, bool force = false) {
  out.info.forceParse = force;
  const wchar_t* end = out.root.Load(text.c_str(), &out.info);
  out.returned = end != nullptr;
  out.end = end ? static_cast<size_t>(end - text.c_str()) : 0;
}

// Each document with what the root then holds: name, value, children (name=value, in
// order), the returned position (npos: null) and the first error.
struct Case {
  const wchar_t* text;
  const wchar_t* name;
  const wchar_t* value;
  const wchar_t* children;  // "name=value;..."
  size_t end;
  int32_t error;
  bool ended_early = false;
  bool force = false;
};

std::wstring Children(const XmlNode& node) {
  std::wstring text;
  for (const XmlNode* child : node.children) text += child->name + L"=" + child->value + L";";
  return text;
}

constexpr size_t kNull = std::wstring::npos;

TEST(XmlNodeTest, DocumentTable) {
  const Case cases[] = {
      {L"", L"", L"", L"", kNull, 0},
      {L"no element here", L"", L"", L"", kNull, 0},
      {L"<a/>", L"a", L"", L"", 4, 0},
      {L"<a>x</a>tail", L"a", L"x", L"", 8, 0},
      // The five entities, in a value and in an escaped reference (one pass).
      {L"<a>&amp;&quot;&apos;&lt;&gt;&amp;lt;&unknown;</a>", L"a", L"&\"'<>&lt;&unknown;", L"", 49, 0},
      // A backslash keeps '<' in the value and is dropped; a doubled one stands for itself.
      {L"<a>1 \\< 2 \\\\ 3</a>", L"a", L"1 < 2 \\ 3", L"", 18, 0},
      // The first run is blank, so the second one is the value, blanks kept.
      {L"<a> <b/> text </a>", L"a", L" text ", L"b=;", 18, 0},
      // An XML declaration and a comment before the root are skipped; a comment inside
      // becomes a child, and so does a CDATA section, taken literally.
      {L"<?xml version=\"1.0\"?><!-- top --><a><!-- in --><![CDATA[<x>&amp;]]></a>", L"a", L"",
       L"#COMMENT= in ;#CDATA=<x>&amp;;", 71, 0},
      {L"<A><!-- unclosed", L"A", L"", L"", kNull, 0},
      // The escape character also hides a closing sequence.
      {L"<a><!-- x \\--> --></a>", L"a", L"", L"#COMMENT= x --> ;", 22, 0},
      // A document that ends before its closing tags is read as far as it goes.
      {L"<a><b>1</b>", L"a", L"", L"b=1;", 11, 0, true},
      // Error 1: a slash in a start tag not followed by '>'.
      {L"<a / >", L"a", L"", L"", kNull, kXmlStartTagNotClosed},
      // Error 2: the text ends inside a closing tag's name.
      {L"<a><b/></a", L"a", L"", L"b=;", kNull, kXmlClosingTagNotClosed},
      // Error 3: a mismatched closing tag; forced, it is skipped.
      {L"<a>x</b>", L"a", L"x", L"", kNull, kXmlClosingTagMismatch},
      {L"<a>x</b></a>", L"a", L"x", L"", 12, 0, false, true},
      // Error 4: the text ends inside an attribute name.
      {L"<a b>", L"a", L"", L"", kNull, kXmlAttributeUnfinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "document: " << std::string(c.text, c.text + std::wcslen(c.text)));
    Loaded loaded;
    LoadInto(loaded, c.text, c.force);
    EXPECT_EQ(loaded.returned, c.end != kNull);
    if (loaded.returned) {
      EXPECT_EQ(loaded.end, c.end);
    }
    EXPECT_EQ(loaded.root.name, c.name);
    EXPECT_EQ(loaded.root.value, c.value);
    EXPECT_EQ(Children(loaded.root), c.children);
    EXPECT_EQ(loaded.info.errorCode, c.error);
    EXPECT_EQ(loaded.info.errorOccurred, c.error != 0);
    EXPECT_EQ(loaded.info.endedEarly, c.ended_early);
  }
}

TEST(XmlNodeTest, ErrorTextsAndPositions) {
  struct ErrorCase {
    const wchar_t* text;
    const wchar_t* message;
    size_t position;
  };
  const ErrorCase cases[] = {
      {L"<a / >", L"Element must be closed.", 4},
      {L"<a><b/></abc", L"it must be closed with </a>", 9},
      {L"<a>x</b>y", L"'<a> ... </b>' is not wel-formed.", 8},
      {L"<a b>", L"<a> attribute has error ", 3},
  };
  for (const ErrorCase& c : cases) {
    Loaded loaded;
    const std::wstring text = c.text;
    LoadInto(loaded, text);
    EXPECT_EQ(loaded.info.errorText, c.message);
    EXPECT_EQ(loaded.info.errorPosition, text.c_str() + c.position);
  }
}

TEST(XmlNodeTest, AttributesInEveryQuotingGiveTheSameText) {
  Loaded loaded;
  LoadInto(loaded, L"<a one=\"x&lt;y\" two='x&lt;y' three=x&lt;y four >v</a>");
  ASSERT_TRUE(loaded.returned);
  ASSERT_EQ(loaded.root.attributes.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded.root.attributes[i]->value, L"x<y");
  EXPECT_EQ(loaded.root.attributes[3]->name, L"four");
  EXPECT_EQ(loaded.root.attributes[3]->value, L"");
  EXPECT_EQ(loaded.root.value, L"v");
  // A quoted value the text ends in leaves the start tag unfinished.
  Loaded cut;
  LoadInto(cut, L"<a b=\"open");
  EXPECT_FALSE(cut.returned);
}

TEST(XmlNodeTest, ChildLookups) {
  Loaded loaded;
  LoadInto(loaded, L"<r><k>1</k><kk>2</kk><k>3</k></r>");
  ASSERT_TRUE(loaded.returned);
  ASSERT_NE(loaded.root.GetChild(L"k"), nullptr);
  EXPECT_STREQ(loaded.root.GetChildValue(L"k"), L"1");
  EXPECT_STREQ(loaded.root.GetChildValue(L"kk"), L"2");
  EXPECT_EQ(loaded.root.GetChildValue(L"K"), nullptr);
  EXPECT_EQ(loaded.root.GetChildren(L"k").size(), 2u);
  EXPECT_EQ(loaded.root.children[0]->parent, &loaded.root);
}

TEST(XmlNodeTest, OptionsTrimAndEscapesOff) {
  Loaded loaded;
  loaded.info.trimValue = true;
  loaded.info.escapeChar = 0;
  loaded.info.convertEntities = false;
  const std::wstring text = L"<a>  x\\y &amp;  </a>";
  ASSERT_NE(loaded.root.Load(text.c_str(), &loaded.info), nullptr);
  EXPECT_EQ(loaded.root.value, L"x\\y &amp;");
}

TEST(XmlNodeTest, NestingPastTheBoundIsAnErrorNotACrash) {
  std::wstring deep;
  for (int i = 0; i < 100000; ++i) deep += L"<a>";
  Loaded loaded;
  LoadInto(loaded, deep);
  EXPECT_FALSE(loaded.returned);
  EXPECT_EQ(loaded.info.errorCode, kXmlTooDeep);
  // Within the bound a deep document loads.
  std::wstring fine;
  for (int i = 0; i < kXmlMaxDepth; ++i) fine += L"<a>";
  for (int i = 0; i < kXmlMaxDepth; ++i) fine += L"</a>";
  Loaded ok;
  LoadInto(ok, fine);
  EXPECT_TRUE(ok.returned);
  EXPECT_FALSE(ok.info.errorOccurred);
}

TEST(XmlNodeTest, LoadAgainClearsTheNode) {
  Loaded loaded;
  LoadInto(loaded, L"<a x='1'><b/></a>");
  ASSERT_EQ(loaded.root.children.size(), 1u);
  const std::wstring again = L"<c/>";
  ASSERT_NE(loaded.root.Load(again.c_str(), &loaded.info), nullptr);
  EXPECT_EQ(loaded.root.name, L"c");
  EXPECT_TRUE(loaded.root.children.empty());
  EXPECT_TRUE(loaded.root.attributes.empty());
}

}  // namespace
