// Registering a host program as allowed to receive inbound connections. Here the
// system firewall is not touched: the requests go to the platform's firewall record,
// where the add and delete paths can be seen. Nothing is run through a shell.
#pragma once

#include <cstdint>

// Adds an inbound allow rule `name` for the running executable (each call adds one).
void AddFirewallRule(const wchar_t* name);
// Enters `path` as an authorised application named `name`, or enables it again.
void AddFirewallException(const wchar_t* path, const wchar_t* name);
// The browser's elevation policy does not exist here: the HRESULT of "module not found".
int32_t RefreshElevationPolicy();
