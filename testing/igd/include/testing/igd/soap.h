// The wire side of the gateway imitation: reading the SOAP control requests and SSDP
// searches that a UPnP client sends, and writing the answers. Pure functions over
// text; the server around them owns the sockets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport::igd {

inline constexpr const char* kWanIpConnection = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kWanCommonInterfaceConfig = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
inline constexpr const char* kGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// One control request: the service and action named by the SOAPAction header (or,
// without one, by the body's action element) and the action's arguments.
struct SoapCall {
  std::string service;
  std::string action;
  std::map<std::string, std::string> args;
};

// Reads a control request. Nothing when the action cannot be told or the body is not a
// well-formed argument list.
std::optional<SoapCall> ParseSoapCall(std::string_view soap_action_header, std::string_view body);

// A successful answer to `action` of `service` with its output arguments, in name order.
std::string SoapResponse(const std::string& service, const std::string& action,
                         const std::map<std::string, std::string>& out);
// A UPnPError fault (sent with HTTP status 500).
std::string SoapFault(int error_code, const std::string& description);

// The search target of an SSDP M-SEARCH request; nothing for other datagrams.
std::optional<std::string> ParseMSearch(std::string_view datagram);
// Whether a gateway answers a search for `target`.
bool AnswersSearchTarget(std::string_view target);
// The unicast answer to a search for `target`.
std::string SsdpReply(const std::string& target, const std::string& location, const std::string& uuid);

// The root device description of a gateway with one WAN device and one IP connection.
std::string RootDescription(const std::string& uuid);

std::string XmlEscape(std::string_view text);
std::string XmlUnescape(std::string_view text);

}  // namespace testsupport::igd
