// The "agent/" route: an agent's status report and the settings answered to it, the
// launch of the old agent or streamer, the parameters page, the peer-monitor switch and
// the status page built from the last report.
#pragma once

#include <cstdint>
#include <string>

#include "routes/route_context.h"

int32_t uhAgent(RouteContext& context, WebRequest* request);

// "p2p_mon=..&mon_period=..&buffering=..&reconn_period=..&caching=..&caching_period=..".
std::string AgentSettingsReply(const RouteContext& context);
// The parameters page.
std::string AgentAboutPage(const RouteContext& context);
// The status page of the stored report, for one program id or (0) all; at most
// kWebReplyCapacity bytes. Called under the status page lock.
std::string RenderAgentStatusPage(const RouteContext& context, uint32_t program_filter);

// Text made safe to stand in HTML text or a quoted attribute.
std::string HtmlEscape(std::string_view text);
