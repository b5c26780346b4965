//! URLs as RFC 3986 writes them: an absolute URL split into its pieces, a
//! reference resolved against one, and the rule of where the feed may lead.
//! Only what the URL's text says counts: nothing is looked up.

use std::fmt;

/// A URL or a relative reference, in RFC 3986's five components. The scheme is
/// kept in lower case; everything else as written, which is checked to hold
/// only the characters that RFC 3986 allows, each where it may stand.
#[derive(Debug, Clone, PartialEq, Eq)]
pub(crate) struct Url {
    scheme: Option<String>,
    authority: Option<String>,
    path: String,
    query: Option<String>,
    fragment: Option<String>,
}

impl Url {
    /// `text` as an absolute URL: a scheme and what follows it. An `http`
    /// or `https` URL must name a host, and a port, if any, of at most
    /// 65535. `None` when it is not one.
    pub(crate) fn parse(text: &str) -> Option<Url> {
        let url = Url::parse_reference(text)?;
        url.scheme.as_ref()?;
        if url.is_web() && url.host().map_or(true, str::is_empty) {
            return None;
        }
        Some(url)
    }

    /// `text` as a URL or a relative reference (`../file.exe`, `/f`,
    /// `//host/f`, `?q`): `None` when it cannot be one.
    fn parse_reference(text: &str) -> Option<Url> {
        if !allowed_characters(text) {
            return None;
        }
        let (rest, fragment) = match text.split_once('#') {
            Some((rest, fragment)) => (rest, Some(fragment)),
            None => (text, None),
        };
        let (rest, query) = match rest.split_once('?') {
            Some((rest, query)) => (rest, Some(query)),
            None => (rest, None),
        };
        // A colon before the first slash ends the scheme.
        let (scheme, rest) = match rest.find(|c| c == ':' || c == '/') {
            Some(at) if rest.as_bytes()[at] == b':' => (Some(&rest[..at]), &rest[at + 1..]),
            _ => (None, rest),
        };
        let (authority, path) = match rest.strip_prefix("//") {
            Some(rest) => {
                let end = rest.find('/').unwrap_or(rest.len());
                (Some(&rest[..end]), &rest[end..])
            }
            None => (None, rest),
        };
        if let Some(scheme) = scheme {
            let mut characters = scheme.bytes();
            let first_is_letter = characters.next().map_or(false, |c| c.is_ascii_alphabetic());
            if !first_is_letter || !characters.all(|c| c.is_ascii_alphanumeric() || b"+-.".contains(&c)) {
                return None;
            }
        }
        // Brackets belong around an IPv6 address, and nowhere else.
        let outside_host = [Some(path), query, fragment];
        if outside_host.iter().flatten().any(|piece| piece.contains(|c| c == '[' || c == ']')) {
            return None;
        }
        if fragment.map_or(false, |fragment| fragment.contains('#')) {
            return None;
        }
        let url = Url {
            scheme: scheme.map(str::to_ascii_lowercase),
            authority: authority.map(str::to_string),
            path: path.to_string(),
            query: query.map(str::to_string),
            fragment: fragment.map(str::to_string),
        };
        if let Some(authority) = &url.authority {
            split_authority(authority)?;
        }
        Some(url)
    }

    /// The scheme, in lower case.
    pub(crate) fn scheme(&self) -> &str {
        self.scheme.as_deref().unwrap_or("")
    }

    /// Whether the scheme is `http` or `https`.
    fn is_web(&self) -> bool {
        matches!(self.scheme(), "http" | "https")
    }

    /// The host as written, an IPv6 address in its brackets; `None` when
    /// the URL has no authority.
    pub(crate) fn host(&self) -> Option<&str> {
        self.authority.as_deref().and_then(split_authority).map(|(host, _)| host)
    }

    /// The port: the one written, else the scheme's own.
    pub(crate) fn port(&self) -> u16 {
        let written = self.authority.as_deref().and_then(split_authority).and_then(|(_, port)| port);
        match written {
            Some(port) => port,
            None if self.scheme() == "https" => 443,
            None => 80,
        }
    }

    /// What an HTTP request asks for: the path (`/` when empty) and the
    /// query. The fragment is never sent.
    pub(crate) fn request_target(&self) -> String {
        let mut target = if self.path.is_empty() { "/".to_string() } else { self.path.clone() };
        if let Some(query) = &self.query {
            target.push('?');
            target.push_str(query);
        }
        target
    }

    /// Whether the feed may be fetched from here: `https` anywhere, `http`
    /// only from this computer, by a name or address that says so. Any
    /// other scheme, and `http` to any other host, is refused before a
    /// connection is made.
    pub(crate) fn is_secure_enough(&self) -> bool {
        match (self.scheme(), self.host()) {
            ("https", Some(host)) => !host.is_empty(),
            ("http", Some(host)) => is_loopback(host),
            _ => false,
        }
    }

    /// `reference` resolved against this URL, by RFC 3986 (section 5.2):
    /// `None` when it is not a reference. Characters that may not stand in a
    /// URL as they are (a blank, a letter outside ASCII) are percent-encoded
    /// first, as a browser would: a manifest's `"file": "My App 2.exe"` is
    /// `My%20App%202.exe`.
    pub(crate) fn resolve(&self, reference: &str) -> Option<Url> {
        let reference = Url::parse_reference(&escape_unsafe(reference))?;
        let mut target = Url {
            scheme: self.scheme.clone(),
            authority: self.authority.clone(),
            path: String::new(),
            query: reference.query.clone(),
            fragment: reference.fragment.clone(),
        };
        if reference.scheme.is_some() {
            target.scheme = reference.scheme;
            target.authority = reference.authority;
            target.path = remove_dot_segments(&reference.path);
        } else if reference.authority.is_some() {
            target.authority = reference.authority;
            target.path = remove_dot_segments(&reference.path);
        } else if reference.path.is_empty() {
            target.path = self.path.clone();
            target.query = reference.query.or_else(|| self.query.clone());
        } else if reference.path.starts_with('/') {
            target.path = remove_dot_segments(&reference.path);
        } else {
            target.path = remove_dot_segments(&self.merge(&reference.path));
        }
        Some(target)
    }

    /// A relative path appended to this URL's folder.
    fn merge(&self, path: &str) -> String {
        if self.authority.is_some() && self.path.is_empty() {
            return format!("/{}", path);
        }
        match self.path.rfind('/') {
            Some(at) => format!("{}{}", &self.path[..=at], path),
            None => path.to_string(),
        }
    }

    /// Where the signature of a manifest fetched from this URL is: `.sig`
    /// appended to the path, the query kept and the fragment dropped.
    pub(crate) fn signature_url(&self) -> Url {
        let path = if self.path.is_empty() { "/" } else { &self.path };
        Url { path: format!("{}.sig", path), fragment: None, ..self.clone() }
    }
}

impl fmt::Display for Url {
    /// The URL put together again (RFC 3986, section 5.3).
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        if let Some(scheme) = &self.scheme {
            write!(formatter, "{}:", scheme)?;
        }
        if let Some(authority) = &self.authority {
            write!(formatter, "//{}", authority)?;
        }
        formatter.write_str(&self.path)?;
        if let Some(query) = &self.query {
            write!(formatter, "?{}", query)?;
        }
        if let Some(fragment) = &self.fragment {
            write!(formatter, "#{}", fragment)?;
        }
        Ok(())
    }
}

/// `text` with every byte that may not stand in a URL percent-encoded, but
/// for `%`, which must begin an escape already.
fn escape_unsafe(text: &str) -> String {
    let mut escaped = String::with_capacity(text.len());
    for &c in text.as_bytes() {
        if c == b'%' || c.is_ascii_alphanumeric() || b"-._~:/?#[]@!$&'()*+,;=".contains(&c) {
            escaped.push(c as char);
        } else {
            escaped.push_str(&format!("%{:02X}", c));
        }
    }
    escaped
}

/// Whether every character of `text` may stand in a URL: ASCII letters and
/// digits, `-._~`, the delimiters `:/?#[]@!$&'()*+,;=`, and `%` followed by
/// two hexadecimal digits. No space, no control character, nothing
/// outside ASCII.
fn allowed_characters(text: &str) -> bool {
    let bytes = text.as_bytes();
    let mut at = 0;
    while at < bytes.len() {
        let c = bytes[at];
        if c == b'%' {
            if !(at + 2 < bytes.len() && bytes[at + 1].is_ascii_hexdigit() && bytes[at + 2].is_ascii_hexdigit()) {
                return false;
            }
            at += 3;
            continue;
        }
        if !(c.is_ascii_alphanumeric() || b"-._~:/?#[]@!$&'()*+,;=".contains(&c)) {
            return false;
        }
        at += 1;
    }
    true
}

/// An authority's host (an IPv6 address in its brackets) and port, the
/// user information left out: `None` when it is not an authority.
fn split_authority(authority: &str) -> Option<(&str, Option<u16>)> {
    let (user_info, host_and_port) = match authority.rfind('@') {
        Some(at) => (&authority[..at], &authority[at + 1..]),
        None => ("", authority),
    };
    if user_info.contains(|c| c == '@' || c == '[' || c == ']') {
        return None;
    }
    let (host, port) = if host_and_port.starts_with('[') {
        let end = host_and_port.find(']')?;
        let (host, rest) = host_and_port.split_at(end + 1);
        ipv6_address(&host[1..host.len() - 1])?;
        if rest.is_empty() {
            (host, None)
        } else {
            (host, Some(rest.strip_prefix(':')?))
        }
    } else {
        match host_and_port.split_once(':') {
            Some((host, port)) => (host, Some(port)),
            None => (host_and_port, None),
        }
    };
    if host.starts_with('[') != host.ends_with(']')
        || (!host.starts_with('[') && host.contains(|c| c == '[' || c == ']'))
    {
        return None;
    }
    let port = match port {
        // "host:" is the scheme's own port.
        None | Some("") => None,
        Some(port) if port.len() <= 5 && port.bytes().all(|c| c.is_ascii_digit()) => Some(port.parse::<u16>().ok()?),
        Some(_) => return None,
    };
    Some((host, port))
}

/// Whether `host` names this computer by what it says: `localhost` in any
/// case, an IPv4 address 127.x.y.z in dotted decimal (no leading zeros,
/// which some read as octal), or the IPv6 address ::1 in brackets.
fn is_loopback(host: &str) -> bool {
    if host.eq_ignore_ascii_case("localhost") {
        return true;
    }
    if let Some(address) = host.strip_prefix('[').and_then(|host| host.strip_suffix(']')) {
        return ipv6_address(address) == Some([0, 0, 0, 0, 0, 0, 0, 1]);
    }
    ipv4_address(host).map_or(false, |address| address[0] == 127)
}

/// An IPv4 address in dotted decimal: four numbers from 0 to 255 with no
/// leading zeros.
fn ipv4_address(text: &str) -> Option<[u8; 4]> {
    let mut address = [0; 4];
    let mut numbers = text.split('.');
    for byte in address.iter_mut() {
        let number = numbers.next()?;
        let decimal = !number.is_empty() && number.len() <= 3 && number.bytes().all(|c| c.is_ascii_digit());
        if !decimal || (number.len() > 1 && number.starts_with('0')) {
            return None;
        }
        *byte = number.parse().ok()?;
    }
    match numbers.next() {
        None => Some(address),
        Some(_) => None,
    }
}

/// An IPv6 address in the text forms of RFC 4291: eight groups of 1 to 4
/// hexadecimal digits, a run of them written `::`, the last two as an IPv4
/// address if need be. No zone.
fn ipv6_address(text: &str) -> Option<[u16; 8]> {
    // The groups on either side of "::", and whether it was there.
    fn groups(text: &str, last: bool) -> Option<Vec<u16>> {
        let mut groups = Vec::new();
        if text.is_empty() {
            return Some(groups);
        }
        let pieces: Vec<&str> = text.split(':').collect();
        for (at, piece) in pieces.iter().enumerate() {
            if last && at == pieces.len() - 1 && piece.contains('.') {
                let [a, b, c, d] = ipv4_address(piece)?;
                groups.push(u16::from_be_bytes([a, b]));
                groups.push(u16::from_be_bytes([c, d]));
            } else if !piece.is_empty() && piece.len() <= 4 && piece.bytes().all(|c| c.is_ascii_hexdigit()) {
                groups.push(u16::from_str_radix(piece, 16).ok()?);
            } else {
                return None;
            }
        }
        Some(groups)
    }

    let mut address = [0; 8];
    match text.split_once("::") {
        Some((head, tail)) => {
            let head = groups(head, false)?;
            let tail = groups(tail, true)?;
            // "::" stands for one group of zeros at least.
            if head.len() + tail.len() > 7 {
                return None;
            }
            address[..head.len()].copy_from_slice(&head);
            address[8 - tail.len()..].copy_from_slice(&tail);
        }
        None => {
            let all = groups(text, true)?;
            if all.len() != 8 {
                return None;
            }
            address.copy_from_slice(&all);
        }
    }
    Some(address)
}

/// RFC 3986's remove_dot_segments (section 5.2.4): `.` and `..` taken out
/// of a path, a `..` taking the segment before it along.
fn remove_dot_segments(path: &str) -> String {
    let mut input = path;
    let mut output = String::new();
    while !input.is_empty() {
        if let Some(rest) = input.strip_prefix("../").or_else(|| input.strip_prefix("./")) {
            input = rest;
        } else if input.starts_with("/./") {
            input = &input[2..];
        } else if input == "/." {
            input = "/";
        } else if input.starts_with("/../") || input == "/.." {
            input = if input == "/.." { "/" } else { &input[3..] };
            let cut = output.rfind('/').unwrap_or(0);
            output.truncate(cut);
        } else if input == "." || input == ".." {
            input = "";
        } else {
            // The first segment, with its leading slash, moves to the output.
            let end = input[1..].find('/').map_or(input.len(), |at| at + 1);
            output.push_str(&input[..end]);
            input = &input[end..];
        }
    }
    output
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn resolves_the_examples_of_rfc_3986() {
        // Section 5.4, with a few of ours at the end.
        let base = Url::parse("http://a/b/c/d;p?q").unwrap();
        let cases = [
            ("g:h", "g:h"),
            ("g", "http://a/b/c/g"),
            ("./g", "http://a/b/c/g"),
            ("g/", "http://a/b/c/g/"),
            ("/g", "http://a/g"),
            ("//g", "http://g"),
            ("?y", "http://a/b/c/d;p?y"),
            ("g?y", "http://a/b/c/g?y"),
            ("#s", "http://a/b/c/d;p?q#s"),
            ("g#s", "http://a/b/c/g#s"),
            ("g?y#s", "http://a/b/c/g?y#s"),
            (";x", "http://a/b/c/;x"),
            ("g;x", "http://a/b/c/g;x"),
            ("g;x?y#s", "http://a/b/c/g;x?y#s"),
            ("", "http://a/b/c/d;p?q"),
            (".", "http://a/b/c/"),
            ("./", "http://a/b/c/"),
            ("..", "http://a/b/"),
            ("../", "http://a/b/"),
            ("../g", "http://a/b/g"),
            ("../..", "http://a/"),
            ("../../", "http://a/"),
            ("../../g", "http://a/g"),
            ("../../../g", "http://a/g"),
            ("../../../../g", "http://a/g"),
            ("/./g", "http://a/g"),
            ("/../g", "http://a/g"),
            ("g.", "http://a/b/c/g."),
            (".g", "http://a/b/c/.g"),
            ("g..", "http://a/b/c/g.."),
            ("..g", "http://a/b/c/..g"),
            ("./../g", "http://a/b/g"),
            ("./g/.", "http://a/b/c/g/"),
            ("g/./h", "http://a/b/c/g/h"),
            ("g/../h", "http://a/b/c/h"),
            ("g;x=1/./y", "http://a/b/c/g;x=1/y"),
            ("g;x=1/../y", "http://a/b/c/y"),
            ("g?y/./x", "http://a/b/c/g?y/./x"),
            ("g?y/../x", "http://a/b/c/g?y/../x"),
            ("g#s/./x", "http://a/b/c/g#s/./x"),
            ("g#s/../x", "http://a/b/c/g#s/../x"),
            ("http:g", "http:g"),
            ("HTTPS://Other.example:8443/a/../f.exe", "https://Other.example:8443/f.exe"),
            ("//[::1]:9/x", "http://[::1]:9/x"),
            ("app%20v2.exe", "http://a/b/c/app%20v2.exe"),
            ("My App 2.exe", "http://a/b/c/My%20App%202.exe"),
            ("\u{c4}pp.exe", "http://a/b/c/%C3%84pp.exe"),
        ];
        for (reference, expected) in cases {
            let resolved = base.resolve(reference).unwrap_or_else(|| panic!("{:?} did not resolve", reference));
            assert_eq!(resolved.to_string(), expected, "{:?}", reference);
        }
        // A base with an authority and no path.
        assert_eq!(Url::parse("https://h").unwrap().resolve("f.exe").unwrap().to_string(), "https://h/f.exe");
    }

    #[test]
    fn parses_absolute_urls_only() {
        // (text, host, port, request target)
        let good = [
            ("https://example.com/feed/latest.json", "example.com", 443, "/feed/latest.json"),
            ("HTTP://LocalHost:8080", "LocalHost", 8080, "/"),
            ("http://127.0.0.1:/a?b=c#d", "127.0.0.1", 80, "/a?b=c"),
            ("https://user:pw@h.example:65535/x", "h.example", 65535, "/x"),
            ("http://[::1]:8123/f?", "[::1]", 8123, "/f?"),
            ("https://[2001:db8::7]/", "[2001:db8::7]", 443, "/"),
            ("http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", 80, "/"),
            ("https://h/%E2%82%AC", "h", 443, "/%E2%82%AC"),
        ];
        for (text, host, port, target) in good {
            let url = Url::parse(text).unwrap_or_else(|| panic!("{:?} did not parse", text));
            assert_eq!((url.host(), url.port(), url.request_target().as_str()), (Some(host), port, target), "{}", text);
        }
        let bad = [
            "",
            "/feed/latest.json",
            "//example.com/feed",
            "example.com/feed",
            "https://",
            "https:///path",
            "http:path",
            "https://h:65536/",
            "https://h:-1/",
            "https://h:8o/",
            "https://h:123456/",
            "https://h/a b",
            "https://h/\u{e9}",
            "https://h/%zz",
            "https://h/%4",
            "https://h/a\\b",
            "https://h/a\"b",
            "https://h/[x]",
            "https://h/?a#b#c",
            "https://[::1/",
            "https://::1/",
            "https://[::1]x/",
            "https://[1:2:3:4:5:6:7:8:9]/",
            "https://[1::2::3]/",
            "https://[::1%25eth0]/",
            "https://[v1.x]/",
            "https://h]/",
            "1http://h/",
            "ht_tp://h/",
            " https://h/",
            "https://h/\n",
        ];
        for text in bad {
            assert!(Url::parse(text).is_none(), "{:?} parsed", text);
        }
        // Other schemes are URLs too, which the transport rule refuses.
        assert_eq!(Url::parse("ftp://h/f").map(|url| url.scheme().to_string()).as_deref(), Some("ftp"));
        assert_eq!(Url::parse("file:///C:/f").map(|url| url.scheme().to_string()).as_deref(), Some("file"));
    }

    #[test]
    fn lets_http_reach_this_computer_only() {
        let allowed = [
            "https://example.com/f",
            "https://127.0.0.1/f",
            "http://localhost/f",
            "http://LOCALHOST:8080/f",
            "http://127.0.0.1:1/f",
            "http://127.255.255.254/f",
            "http://127.0.0.0/f",
            "http://[::1]:8080/f",
            "http://[0:0:0:0:0:0:0:1]/f",
            "http://[::0:1]/f",
        ];
        for text in allowed {
            assert!(Url::parse(text).unwrap().is_secure_enough(), "{}", text);
        }
        let refused = [
            "http://example.com/f",
            "http://localhost.example.com/f",
            "http://localhost./f",
            "http://127.0.0.1.example.com/f",
            "http://128.0.0.1/f",
            "http://0.0.0.0/f",
            "http://127.0.0.01/f",
            "http://0177.0.0.1/f",
            "http://127.1/f",
            "http://2130706433/f",
            "http://127.0.0.256/f",
            "http://[::2]/f",
            "http://[::]/f",
            "http://[::ffff:127.0.0.1]/f",
            "http://127.0.0.1@example.com/f",
            "http://%6Cocalhost/f",
            "ftp://localhost/f",
            "file:///C:/f",
            "ws://localhost/f",
        ];
        for text in refused {
            assert!(!Url::parse(text).unwrap().is_secure_enough(), "{}", text);
        }
    }

    #[test]
    fn puts_the_signature_beside_the_manifest() {
        let cases = [
            ("https://h/feed/latest.json?t=1", "https://h/feed/latest.json.sig?t=1"),
            ("https://h/feed/latest.json#top", "https://h/feed/latest.json.sig"),
            ("https://h/feed/?t=1#x", "https://h/feed/.sig?t=1"),
            ("http://[::1]:81", "http://[::1]:81/.sig"),
        ];
        for (manifest, signature) in cases {
            assert_eq!(Url::parse(manifest).unwrap().signature_url().to_string(), signature, "{}", manifest);
        }
    }
}
