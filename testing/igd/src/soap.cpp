/*
 * Imitates the text side of a UPnP internet gateway: it decodes a SOAP control call, builds the
 * success or fault reply, reads SSDP searches and writes the answers and the root device
 * description. Discovery runs from ParseMSearch through AnswersSearchTarget to SsdpReply, whose
 * location leads a client to a description; control runs from ParseSoapCall to SoapResponse or
 * SoapFault. The functions work on strings alone and share no mutable state, so the caller does
 * the network work. Parsing is a forward scan over views into the input, not a general XML parser,
 * and malformed input yields nullopt.
 */
#include "testing/igd/soap.h"

#include <cctype>
#include <cstdlib>

namespace testsupport::igd {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text, so it lives no longer than that text; input of
// nothing but whitespace gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Drops a namespace prefix: "s:Body" gives "Body", and a name without a colon comes back whole.
// This lets clients choose their own prefixes.
std::string_view LocalName(std::string_view qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// One start tag read at `pos` (which points at '<'): its qualified name, its attribute
// text, whether it closes itself, and the position after its '>'.
struct StartTag {
  // Both views point into the scanned XML, which must outlive the tag.
  std::string_view name;
  std::string_view attributes;
  bool self_closing = false;
  size_t end = 0;
};

std::optional<StartTag> ReadStartTag(std::string_view xml, size_t pos) {
  if (pos >= xml.size() || xml[pos] != '<') return std::nullopt;
  size_t close = xml.find('>', pos);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = xml.substr(pos + 1, close - pos - 1);
  StartTag tag;
  tag.end = close + 1;
  // The slash goes before the name is measured; otherwise "<Body/>" would give the name "Body/".
  if (!inner.empty() && inner.back() == '/') {
    tag.self_closing = true;
    inner.remove_suffix(1);
  }
  size_t name_end = 0;
  while (name_end < inner.size() && !IsSpace(inner[name_end])) ++name_end;
  tag.name = inner.substr(0, name_end);
  tag.attributes = inner.substr(name_end);
  // End tags, processing instructions and declarations are refused here, so a caller that gets
  // nullopt must itself decide whether to skip the markup or give up.
  if (tag.name.empty() || tag.name[0] == '/' || tag.name[0] == '?' || tag.name[0] == '!') return std::nullopt;
  return tag;
}

// Skips the XML declaration, comments and whitespace; answers the next '<' of an
// element (start or end tag), or npos.
size_t NextTag(std::string_view xml, size_t pos) {
  while (true) {
    pos = xml.find('<', pos);
    if (pos == std::string_view::npos) return pos;
    if (xml.substr(pos, 2) == "<?") {
      size_t end = xml.find("?>", pos);
      if (end == std::string_view::npos) return end;
      pos = end + 2;
    } else if (xml.substr(pos, 4) == "<!--") {
      // The search for the whole "-->" passes over any '<' or '>' inside the comment. An
      // unterminated comment counts as the end of the input.
      size_t end = xml.find("-->", pos);
      if (end == std::string_view::npos) return end;
      pos = end + 3;
    } else {
      return pos;
    }
  }
}

// The value of attribute `xmlns` or `xmlns:prefix` in a start tag's attribute text.
std::string AttributeValueAfter(std::string_view attributes, std::string_view prefix) {
  size_t at = attributes.find(prefix);
  if (at == std::string_view::npos) return {};
  size_t quote = attributes.find_first_of("\"'", at + prefix.size());
  if (quote == std::string_view::npos) return {};
  // The value ends at the same kind of quote that opened it, so the other kind may stand inside
  // it.
  size_t end = attributes.find(attributes[quote], quote + 1);
  if (end == std::string_view::npos) return {};
  return std::string(attributes.substr(quote + 1, end - quote - 1));
}

}  // namespace

// Escapes in a single pass, so the ampersand of an inserted entity is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes XmlEscape and also decodes numeric references to ASCII. Anything it does not recognise
// stays as written: the '&' is copied and the scan goes on with the character after it.
std::string XmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    // Bounds an entity to nine characters between '&' and ';', so a bare ampersand does not pair
    // with a distant semicolon.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    char decoded = 0;
    if (entity == "lt") decoded = '<';
    else if (entity == "gt") decoded = '>';
    else if (entity == "amp") decoded = '&';
    else if (entity == "quot") decoded = '"';
    else if (entity == "apos") decoded = '\'';
    else if (entity.size() >= 2 && entity[0] == '#') {
      // "&#x41;" leaves "41" to read in base 16 and "&#65;" leaves "65" in base 10; both give 'A'.
      std::string digits(entity.substr(entity[1] == 'x' ? 2 : 1));
      char* end = nullptr;
      long value = std::strtol(digits.c_str(), &end, entity[1] == 'x' ? 16 : 10);
      // The whole text must be digits and the value 1 to 127, which fits one char. Zero is shut
      // out because a zero in decoded means "not recognised" below.
      if (!digits.empty() && end != nullptr && *end == '\0' && value > 0 && value < 128) decoded = static_cast<char>(value);
    }
    if (decoded == 0) {
      out += text[i];
      continue;
    }
    out += decoded;
    // Moves to the semicolon, and the loop's increment steps past it. Decoded text is not scanned
    // again, so "&amp;lt;" gives "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// Takes service and action from the SOAPAction header when it has content, otherwise from the
// action element in the body. The result is nullopt unless the scan reaches a self-closed action
// element or its matching end tag, so a truncated body does not pass as a call with fewer
// arguments.
std::optional<SoapCall> ParseSoapCall(std::string_view soap_action_header, std::string_view body) {
  SoapCall call;
  std::string_view header = Trim(soap_action_header);
  if (header.size() >= 2 && header.front() == '"' && header.back() == '"') header = header.substr(1, header.size() - 2);
  if (!header.empty()) {
    // Splits at the last '#': "urn:x:1#Add" gives service "urn:x:1" and action "Add". A header
    // without '#', or with nothing on one side of it, is refused.
    size_t hash = header.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == header.size()) return std::nullopt;
    call.service = std::string(header.substr(0, hash));
    call.action = std::string(header.substr(hash + 1));
  }

  // Find the Body element, then the action element inside it.
  size_t pos = 0;
  std::optional<StartTag> tag;
  while (true) {
    pos = NextTag(body, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    tag = ReadStartTag(body, pos);
    // End tags and declarations met before the Body are stepped over; the search enters other
    // elements, such as the Envelope, by continuing right after their start tag.
    if (!tag) {
      size_t close = body.find('>', pos);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
      continue;
    }
    pos = tag->end;
    if (LocalName(tag->name) == "Body") break;
  }
  if (tag->self_closing) return std::nullopt;
  pos = NextTag(body, pos);
  if (pos == std::string_view::npos) return std::nullopt;
  std::optional<StartTag> action = ReadStartTag(body, pos);
  // An empty Body fails here, because the next tag is its own end tag.
  if (!action) return std::nullopt;
  std::string_view action_name = LocalName(action->name);
  if (call.action.empty()) {
    call.action = std::string(action_name);
    // For "u:Add" the prefix is "u:", so the service is the value of "xmlns:u" on the action
    // element. It stays empty when that element does not carry the declaration.
    std::string_view prefix = action->name.substr(0, action->name.size() - action_name.size());
    std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix.substr(0, prefix.size() - 1));
    call.service = AttributeValueAfter(action->attributes, attribute);
  } else if (action_name != call.action) {
    return std::nullopt;
  }
  // A self-closed action is a complete call without arguments.
  if (action->self_closing) return call;
  pos = action->end;

  // The arguments: simple elements with text content, up to the action's end tag.
  while (true) {
    pos = NextTag(body, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (body.substr(pos, 2) == "</") {
      size_t close = body.find('>', pos);
      if (close == std::string_view::npos) return std::nullopt;
      // The end tag must repeat the qualified name, prefix included; whitespace before its '>' is
      // accepted. Whatever follows it is not examined.
      if (Trim(body.substr(pos + 2, close - pos - 2)) != action->name) return std::nullopt;
      return call;
    }
    std::optional<StartTag> arg = ReadStartTag(body, pos);
    if (!arg) return std::nullopt;
    std::string name(LocalName(arg->name));
    if (arg->self_closing) {
      call.args[name] = "";
      pos = arg->end;
      continue;
    }
    // The text must run straight to the argument's own end tag, so a nested element or a comment
    // inside a value makes the whole call fail.
    size_t value_end = body.find('<', arg->end);
    if (value_end == std::string_view::npos) return std::nullopt;
    std::string end_tag = "</" + std::string(arg->name) + ">";
    if (body.substr(value_end, end_tag.size()) != end_tag) return std::nullopt;
    // The value is unescaped but not trimmed, and a repeated argument name keeps the last value.
    call.args[name] = XmlUnescape(body.substr(arg->end, value_end - arg->end));
    pos = value_end + end_tag.size();
  }
}

// Builds the envelope without HTTP headers. Action "Add" is answered by an element
// "u:AddResponse", with the outputs in the map's name order. Values are escaped, while the action
// and output names go in as they stand and so must be valid XML names.
std::string SoapResponse(const std::string& service, const std::string& action,
                         const std::map<std::string, std::string>& out) {
  std::string xml =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  xml += "<u:" + action + "Response xmlns:u=\"" + XmlEscape(service) + "\">";
  for (const auto& [name, value] : out) xml += "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
  xml += "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
  return xml;
}

// The UPnP error code travels in the detail element; faultcode and faultstring are the same for
// each error. Like SoapResponse, it gives the body alone, and the HTTP status is up to the caller.
std::string SoapFault(int error_code, const std::string& description) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(error_code) + "</errorCode><errorDescription>" + XmlEscape(description) +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
}

std::optional<std::string> ParseMSearch(std::string_view datagram) {
  size_t line_end = datagram.find('\n');
  // Without a newline line_end is npos, which makes substr take the whole datagram and keeps the
  // header loop from running.
  std::string_view request_line = Trim(datagram.substr(0, line_end));
  // The nine characters include the space after the method. Trim has already run, so a bare
  // "M-SEARCH " is down to eight and is refused.
  if (request_line.size() < 9 || !EqualsNoCase(request_line.substr(0, 9), "M-SEARCH ")) return std::nullopt;
  std::optional<std::string> target;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 1;
    line_end = datagram.find('\n', start);
    std::string_view line = Trim(datagram.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
    if (line.empty()) break;
    // The first colon ends the header name, so the colons of a target such as "upnp:rootdevice"
    // stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A later ST line replaces an earlier one. Header names ignore case, but the target keeps its
    // own, and AnswersSearchTarget compares it exactly.
    if (EqualsNoCase(Trim(line.substr(0, colon)), "ST")) target = std::string(Trim(line.substr(colon + 1)));
  }
  if (target && target->empty()) return std::nullopt;
  return target;
}

bool AnswersSearchTarget(std::string_view target) {
  return target == "ssdp:all" || target == "upnp:rootdevice" || target == kGatewayDeviceType ||
         target == "urn:schemas-upnp-org:device:WANDevice:1" ||
         target == "urn:schemas-upnp-org:device:WANConnectionDevice:1" || target == kWanIpConnection ||
         target == kWanCommonInterfaceConfig;
}

std::string SsdpReply(const std::string& target, const std::string& location, const std::string& uuid) {
  // A search for "ssdp:all" gets the bare "uuid:U"; one for "upnp:rootdevice" gets
  // "uuid:U::upnp:rootdevice".
  std::string usn = "uuid:" + uuid + (target == "ssdp:all" ? std::string() : "::" + target);
  return "HTTP/1.1 200 OK\r\n"
         "CACHE-CONTROL: max-age=120\r\n"
         "ST: " + target + "\r\n"
         "USN: " + usn + "\r\n"
         "EXT:\r\n"
         "SERVER: Linux UPnP/1.1 igd-imitation/1.0\r\n"
         "LOCATION: " + location + "\r\n"
         "\r\n";
}

// Nests three devices: the gateway holds the WAN device, which holds the WAN connection device.
// Their UDNs must differ, so uuid "U" yields "uuid:U", "uuid:U-wan" and "uuid:U-conn". The device
// types also appear in AnswersSearchTarget, and the two must agree for a client to find what it
// searched for. The uuid is inserted unescaped, so it must hold no XML markup.
std::string RootDescription(const std::string& uuid) {
  // The first piece is made a std::string because two string literals cannot be joined with +.
  return std::string(
             "<?xml version=\"1.0\"?>\r\n"
             "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
             "<specVersion><major>1</major><minor>0</minor></specVersion>"
             "<device>"
             "<deviceType>") + kGatewayDeviceType + "</deviceType>"
         "<friendlyName>Test gateway</friendlyName>"
         "<manufacturer>Test</manufacturer>"
         "<modelName>Gateway imitation</modelName>"
         "<UDN>uuid:" + uuid + "</UDN>"
         "<serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>"
         "<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL>"
         "</service></serviceList>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<friendlyName>WAN device</friendlyName>"
         "<UDN>uuid:" + uuid + "-wan</UDN>"
         "<serviceList><service>"
         "<serviceType>" + kWanCommonInterfaceConfig + "</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
         "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>"
         "</service></serviceList>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<friendlyName>WAN connection device</friendlyName>"
         "<UDN>uuid:" + uuid + "-conn</UDN>"
         "<serviceList><service>"
         "<serviceType>" + kWanIpConnection + "</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
         "</service></serviceList>"
         "</device></deviceList>"
         "</device></deviceList>"
         "</device></root>\r\n";
}

}  // namespace testsupport::igd
