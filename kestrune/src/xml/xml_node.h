// A small, forgiving reader for wide-character XML held in memory: a tree of element
// nodes with attributes and text values, the five predefined entity references, a
// backslash escape character, and the first error reported with a code, a position and a
// message. There is no writer; the manager only reads its parameter and update files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct XmlEntity {
  wchar_t character;
  wchar_t reference[11];  // at most 10 characters and the terminator
  int32_t length;
};

struct XmlEntityTable {
  std::vector<XmlEntity> entities;
  // The text with every reference of the table replaced by its character, in one pass.
  std::wstring RefToEntity(const std::wstring& text) const;
  // "&amp;", "&quot;", "&apos;", "&lt;", "&gt;"; exists before main runs.
  static const XmlEntityTable& Default();
};

enum XmlErrorCode : int32_t {
  kXmlNoError = 0,
  kXmlStartTagNotClosed = 1,
  kXmlClosingTagNotClosed = 2,
  kXmlClosingTagMismatch = 3,
  kXmlAttributeUnfinished = 4,
  kXmlTooDeep = 5,  // more than kXmlMaxDepth nested elements: the reader recurses per level
};

inline constexpr int kXmlMaxDepth = 256;

struct XmlParseInfo {
  bool trimValue = false;
  bool convertEntities = true;
  const XmlEntityTable* entities = &XmlEntityTable::Default();
  wchar_t escapeChar = L'\\';  // 0: no escaping
  bool forceParse = false;     // skip mismatched closing tags instead of failing

  // Set by the first error only.
  bool errorOccurred = false;
  const wchar_t* errorPosition = nullptr;
  int32_t errorCode = kXmlNoError;
  std::wstring errorText;
  // Set when the text ended before an element's closing tag. The parse goes on as far
  // as the text goes, without an error, but a caller that needs a whole document looks here.
  bool endedEarly = false;
};

enum XmlNodeType : int32_t { kXmlElement = 0, kXmlProcessing = 1, kXmlComment = 2, kXmlCData = 3, kXmlDocument = 4 };

struct XmlNode;

struct XmlAttr {
  std::wstring name;
  std::wstring value;
  XmlNode* parent = nullptr;
};

struct XmlNode {
  std::wstring name;   // "#COMMENT" for comments, "#CDATA" for CDATA sections
  std::wstring value;  // the first text run that is not blank, or the content
  XmlNode* parent = nullptr;
  std::vector<XmlNode*> children;    // owned
  std::vector<XmlAttr*> attributes;  // owned
  int32_t type = kXmlElement;
  XmlNode* document = nullptr;  // never set by this program

  XmlNode() = default;
  ~XmlNode();
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;

  // Loads the first element of the nul-terminated `text`: the position after it, or null
  // (an error, recorded in `info`, or no element at all). Clears the node first.
  const wchar_t* Load(const wchar_t* text, XmlParseInfo* info);
  XmlNode* GetChild(const std::wstring& name) const;
  const wchar_t* GetChildValue(const std::wstring& name) const;
  std::vector<XmlNode*> GetChildren(const std::wstring& name) const;
  void Close();

 private:
  const wchar_t* LoadElement(const wchar_t* text, XmlParseInfo* info, int depth);
  const wchar_t* LoadAttributes(const wchar_t* p, XmlParseInfo* info);
  const wchar_t* LoadOtherNodes(const wchar_t* p, bool* taken, XmlParseInfo* info);
};
