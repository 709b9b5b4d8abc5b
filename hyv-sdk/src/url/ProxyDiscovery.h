// Finding the proxy for a URL with the system's proxy discovery, and the bypass-list rules.
#pragma once

#include <string>

namespace hyv::url {

// The service's domain name, the front of the user agent of the discovery session. Set it before
// the first look-up; later changes have no effect on the open session.
void SetProxyUserAgentDomain(const std::string& domain);
// The user agent of the discovery session: the domain followed by
// ".portable_client.url_downloader.curl".
std::string ProxyUserAgent();

// True when a proxy decision was found. `proxy` is written only when a proxy is named, in the form
// libcurl takes. A list of per-scheme entries ("http=host:port;https=host:port") is narrowed to
// the entry for the URL's scheme (none for that scheme: direct, true with nothing written).
bool ResolveProxyForUrl(const std::string& url, std::string& proxy);

// Whether the URL's host is in the bypass list: a host with a dot must be an entry of the list, a
// host without one is covered by "<local>". An empty host is bypassed; a URL that cannot be split
// is not.
bool IsProxyBypassed(const std::u16string& url, const std::u16string& bypassList);

// Whether `entry` occurs whole in the list: exact characters, bounded on each side by the list's
// start or end, a ";" or ASCII white space. Wildcards are plain text.
bool ProxyBypassListContains(const std::u16string& list, const std::u16string& entry);

}  // namespace hyv::url
