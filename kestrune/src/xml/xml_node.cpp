/*
 * Builds a tree of XmlNode from text in one forward pass. LoadElement calls itself for each child,
 * and the position it returns is where the caller reads on; null ends the whole parse.
 * LoadOtherNodes takes processing instructions, comments and CDATA before an element, and
 * LoadAttributes reads the rest of the start tag. An XmlParseInfo passed through all levels holds
 * the options and the first error. Nodes own their children and attributes through raw pointers,
 * which Close deletes.
 */
#include "xml/xml_node.h"

#include <cwchar>
#include <cwctype>

namespace {

// The terminator is never blank, so loops that skip blanks stop at the end of the text.
bool IsBlank(wchar_t c) { return c != 0 && (std::iswspace(static_cast<wint_t>(c)) || std::iswblank(static_cast<wint_t>(c))); }

bool IsAllBlank(const std::wstring& text) {
  for (wchar_t c : text) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

const wchar_t* SkipBlanks(const wchar_t* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

bool StartsWithNoCase(const wchar_t* p, const wchar_t* prefix) {
  for (; *prefix; ++p, ++prefix) {
    if (*p == 0 || std::towlower(static_cast<wint_t>(*p)) != std::towlower(static_cast<wint_t>(*prefix))) return false;
  }
  return true;
}

// The first `closing` at or after `p` (compared without regard to case, an escape
// character stepping over the next one), or null.
const wchar_t* FindClosing(const wchar_t* p, const wchar_t* closing, wchar_t escape) {
  while (*p) {
    // An escaped character cannot begin the closing mark: in a comment `a\-->b-->` the first "-->"
    // is stepped over in part and the second one ends it.
    if (escape != 0 && *p == escape) {
      if (p[1] == 0) return nullptr;
      p += 2;
      continue;
    }
    if (StartsWithNoCase(p, closing)) return p;
    ++p;
  }
  return nullptr;
}

// The end of a text run that starts at `p`: the next '<' or the end of the text; an
// escape character steps over the next character.
const wchar_t* TextRunEnd(const wchar_t* p, wchar_t escape) {
  while (*p && *p != L'<') {
    if (escape != 0 && *p == escape) {
      // A lone escape at the very end: p + 1 is the terminator, and stepping by two would pass it.
      if (p[1] == 0) return p + 1;
      p += 2;
    } else {
      ++p;
    }
  }
  return p;
}

// Blanks are trimmed first, then escape characters dropped, and references replaced last: `a\<b
// &lt; c` becomes `a<b < c`. The range [begin, end) need not be terminated.
std::wstring MakeValue(const wchar_t* begin, const wchar_t* end, const XmlParseInfo& info, bool entities) {
  if (info.trimValue) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
  }
  std::wstring value;
  value.reserve(static_cast<size_t>(end - begin));
  for (const wchar_t* p = begin; p < end; ++p) {
    if (info.escapeChar != 0 && *p == info.escapeChar && p + 1 < end) ++p;
    else if (info.escapeChar != 0 && *p == info.escapeChar) continue;
    value.push_back(*p);
  }
  if (entities && info.convertEntities && info.entities) return info.entities->RefToEntity(value);
  return value;
}

void RecordError(XmlParseInfo* info, XmlErrorCode code, const wchar_t* position, std::wstring text) {
  // Later errors are ignored, so the position and text describe the first one. The position points
  // into the caller's text and is valid only as long as that text.
  if (info->errorOccurred) return;
  info->errorOccurred = true;
  info->errorCode = code;
  info->errorPosition = position;
  info->errorText = std::move(text);
}

// Each length is the count of characters in its reference, as RefToEntity compares and skips by
// it.
const XmlEntityTable kDefaultEntities{{
    {L'&', L"&amp;", 5},
    {L'"', L"&quot;", 6},
    {L'\'', L"&apos;", 6},
    {L'<', L"&lt;", 4},
    {L'>', L"&gt;", 4},
}};

}  // namespace

const XmlEntityTable& XmlEntityTable::Default() { return kDefaultEntities; }

// Replaced text is not read again: "&amp;lt;" gives "&lt;", not "<". A reference the table lacks
// is copied as it stands.
std::wstring XmlEntityTable::RefToEntity(const std::wstring& text) const {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const XmlEntity& entity : entities) {
      const auto length = static_cast<size_t>(entity.length);
      // A length of 0 would match everywhere without moving `i`, and the loop would not end.
      if (length > 0 && text.compare(i, length, entity.reference, length) == 0) {
        out.push_back(entity.character);
        i += length;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

XmlNode::~XmlNode() { Close(); }

void XmlNode::Close() {
  // Deleting a child runs its own Close, so the whole subtree goes; pointers obtained from
  // GetChild or GetChildren end with it.
  for (XmlNode* child : children) delete child;
  children.clear();
  for (XmlAttr* attribute : attributes) delete attribute;
  attributes.clear();
}

// Looks at direct children only, with case respected; of several with the same name the first in
// the text is returned.
XmlNode* XmlNode::GetChild(const std::wstring& wanted) const {
  for (XmlNode* child : children) {
    if (child->name == wanted) return child;
  }
  return nullptr;
}

// Null means there is no such child, while an empty child gives "". The pointer belongs to the
// child's string and lasts only until that changes.
const wchar_t* XmlNode::GetChildValue(const std::wstring& wanted) const {
  const XmlNode* child = GetChild(wanted);
  return child ? child->value.c_str() : nullptr;
}

std::vector<XmlNode*> XmlNode::GetChildren(const std::wstring& wanted) const {
  std::vector<XmlNode*> found;
  for (XmlNode* child : children) {
    if (child->name == wanted) found.push_back(child);
  }
  return found;
}

const wchar_t* XmlNode::Load(const wchar_t* text, XmlParseInfo* info) {
  XmlParseInfo defaults;
  // Without an `info` the default options apply and the error details are lost; only the null
  // result remains.
  return LoadElement(text, info ? info : &defaults, 0);
}

// An empty name after the call tells the caller that no element was read here, whether or not a
// position is returned.
const wchar_t* XmlNode::LoadElement(const wchar_t* text, XmlParseInfo* info, int depth) {
  Close();
  name.clear();
  value.clear();
  if (!text) return nullptr;
  const wchar_t* p = std::wcschr(text, L'<');
  if (!p) return nullptr;
  if (p[1] == L'/') return p;  // a closing tag belongs to the caller

  bool taken = false;
  // `taken` means a comment or CDATA node was added to the parent, so this node stays empty and
  // the caller discards it.
  p = LoadOtherNodes(p, &taken, info);
  if (!p) return nullptr;
  if (taken) return p;
  p = std::wcschr(p, L'<');
  if (!p) return nullptr;
  if (p[1] == L'/') return p;

  const wchar_t* name_begin = ++p;
  while (*p && !IsBlank(*p) && *p != L'/' && *p != L'>') ++p;
  if (*p == 0) return nullptr;
  name.assign(name_begin, p);
  // The outermost element has depth 0, so depths 0 to 255 are read: 256 levels.
  if (depth >= kXmlMaxDepth) {
    RecordError(info, kXmlTooDeep, name_begin, L"elements are nested too deep");
    return nullptr;
  }

  p = LoadAttributes(p, info);
  if (!p) return nullptr;
  if (*p == L'/') {
    if (p[1] == L'>') return p + 2;
    RecordError(info, kXmlStartTagNotClosed, p + 1, L"Element must be closed.");
    return nullptr;
  }

  // At '>': the first text run.
  ++p;
  const wchar_t* run_end = TextRunEnd(p, info->escapeChar);
  // This may be all blank, as with indentation before the first child; the loop below then looks
  // for a later run.
  value = MakeValue(p, run_end, *info, true);
  p = run_end;

  while (*p) {
    auto* child = new XmlNode;
    // Set before loading, because LoadOtherNodes appends comments and CDATA to the parent while
    // the child is being read.
    child->parent = this;
    child->type = type;
    child->document = document;
    // In "<a>x<b>y</b></a>" the node b, after its "y", tries one more child. That child finds
    // "</b>", returns its position without a name and is deleted; b then matches the tag and
    // returns, leaving "</a>" to a.
    const wchar_t* next = child->LoadElement(p, info, depth + 1);
    if (child->name.empty()) {
      delete child;
    } else {
      // Done before the null check, so a child that failed halfway is still owned and gets freed
      // by Close.
      children.push_back(child);
    }
    if (!next) return nullptr;
    p = next;

    if (p[0] == L'<' && p[1] == L'/') {
      p = SkipBlanks(p + 2);
      const wchar_t* closing_begin = p;
      while (*p && !IsBlank(*p) && *p != L'>') ++p;
      if (*p == 0) {
        RecordError(info, kXmlClosingTagNotClosed, closing_begin, L"it must be closed with </" + name + L">");
        return nullptr;
      }
      const std::wstring closing(closing_begin, p);
      ++p;
      if (closing == name) return p;
      // With forceParse the stray closing tag is simply passed over and the same element goes on.
      if (!info->forceParse) {
        RecordError(info, kXmlClosingTagMismatch, p, L"'<" + name + L"> ... </" + closing + L">' is not wel-formed.");
        return nullptr;
      }
    } else if (IsAllBlank(value) && *p != L'<') {
      // Text after a child is taken only while the value is blank: "<a> <b/>text</a>" gives
      // "text".
      run_end = TextRunEnd(p, info->escapeChar);
      value = MakeValue(p, run_end, *info, true);
      p = run_end;
    }
  }
  // The text ended before this element's closing tag: what was read stands.
  info->endedEarly = true;
  return p;
}

// Returns at the '>' or '/' that ends the start tag, without consuming it, so LoadElement can tell
// the two apart.
const wchar_t* XmlNode::LoadAttributes(const wchar_t* p, XmlParseInfo* info) {
  while (true) {
    p = SkipBlanks(p);
    if (*p == L'>' || *p == L'/') return p;
    const wchar_t* attr_begin = p;
    while (*p && !IsBlank(*p) && *p != L'=') ++p;
    if (*p == 0) {
      RecordError(info, kXmlAttributeUnfinished, attr_begin, L"<" + name + L"> attribute has error ");
      return nullptr;
    }
    auto* attribute = new XmlAttr;
    attribute->name.assign(attr_begin, p);
    attribute->parent = this;
    // Attached before its value is read, so an early return leaves it owned by the node.
    attributes.push_back(attribute);
    p = SkipBlanks(p);
    // A name without '=' stays in the list with an empty value, like `checked` in `<a checked
    // b="1">`.
    if (*p != L'=') continue;
    p = SkipBlanks(p + 1);
    const wchar_t escape = info->escapeChar;
    if (*p == L'"' || *p == L'\'') {
      const wchar_t quote = *p++;
      const wchar_t* begin = p;
      while (*p && *p != quote) {
        // An escaped quote does not end the value. The test of p[1] keeps the double step from
        // passing the terminator.
        if (escape != 0 && *p == escape && p[1] != 0) ++p;
        ++p;
      }
      if (*p == 0) return nullptr;  // the start tag is unfinished
      attribute->value = MakeValue(begin, p, *info, true);
      ++p;
    } else {
      const wchar_t* begin = p;
      // Without quotes a blank or '>' ends the value and '/' does not, so `path=x/y` is read
      // whole.
      while (*p && !IsBlank(*p) && *p != L'>') {
        if (escape != 0 && *p == escape && p[1] != 0) ++p;
        ++p;
      }
      attribute->value = MakeValue(begin, p, *info, true);
    }
  }
}

const wchar_t* XmlNode::LoadOtherNodes(const wchar_t* p, bool* taken, XmlParseInfo* info) {
  struct Kind {
    const wchar_t* opening;
    const wchar_t* closing;
    const wchar_t* name;
    int32_t type;
  };
  static const Kind kKinds[] = {
      {L"<?", L"?>", L"", kXmlProcessing},
      {L"<!--", L"-->", L"#COMMENT", kXmlComment},
      {L"<![CDATA[", L"]]>", L"#CDATA", kXmlCData},
  };
  *taken = false;
  bool consumed = true;
  // Goes round again after each skipped item, so several before an element are passed in one call.
  while (consumed) {
    consumed = false;
    p = SkipBlanks(p);
    for (const Kind& kind : kKinds) {
      if (!StartsWithNoCase(p, kind.opening)) continue;
      const wchar_t* begin = p + std::wcslen(kind.opening);
      const wchar_t* end = FindClosing(begin, kind.closing, info->escapeChar);
      // An unclosed section ends the parse with null but records no error in `info`.
      if (!end) return nullptr;
      p = end + std::wcslen(kind.closing);
      consumed = true;
      // Processing instructions would go to the document, which this program never has.
      if (kind.type == kXmlProcessing) break;
      XmlNode* owner = parent ? parent : document;
      // Ahead of the outermost element there is neither parent nor document, so comments there are
      // skipped without a node.
      if (!owner) break;
      auto* node = new XmlNode;
      node->name = kind.name;
      node->type = kind.type;
      node->parent = owner;
      node->document = document;
      // CDATA is kept exactly as written; a comment is trimmed and unescaped as the options say,
      // but its references stay.
      node->value = kind.type == kXmlCData ? std::wstring(begin, end) : MakeValue(begin, end, *info, false);
      owner->children.push_back(node);
      // Returns after one node, so that the parent's loop can look at what follows, which may be
      // its own closing tag.
      if (parent && parent->type != kXmlDocument) {
        *taken = true;
        return p;
      }
      break;
    }
  }
  return p;
}
