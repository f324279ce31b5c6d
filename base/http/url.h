// Object URLs as people see them, and the names of the files that go with
// an object (indexes, dictionaries) when the object is named by a URL.
#pragma once

#include <cstddef>
#include <string>

struct HTTPRequest;

// Whether text names a remote object ("http://", "https://", "s3://" or
// "oss://" at its start), which the remote handles open.
bool is_object_url(const std::string& text);

// The URL for messages and records: scheme, host, port and path, without
// the user part (a password may be in it) and with a query (it may carry a
// signature or a token) shown as "?...". Text that is not an object URL is
// returned as it is.
std::string shown_url(const std::string& url);
// The same for the target of a request.
std::string shown_url(const HTTPRequest& request);
// Every object URL in a text (each runs up to a blank, a quote or the end)
// shown as shown_url does; a ':', ',' or '.' that ends one stays after it.
std::string shown_urls(const std::string& text);

// Where the query of an object URL starts ('?'), or the length of the
// text: the end of the part that names the object's file.
size_t url_name_end(const std::string& path);
// path with suffix added to the name of its file: for an object URL before
// the query ("https://h/a.bam?t=1" gives "https://h/a.bam.bai?t=1"), else at
// the end.
std::string sidecar_name(const std::string& path, const std::string& suffix);
