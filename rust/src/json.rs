//! JSON as RFC 8259 writes it and nothing more: no comments, no trailing
//! commas, no single quotes, no byte order mark, no leading zeros or `+`
//! in numbers, no control characters in strings. A number is kept as its
//! text, for whoever reads it to take its value exactly.

/// How deep arrays and objects may nest: far more than a manifest needs,
/// and few enough that the parser's recursion stays small.
const NESTING_LIMIT: usize = 128;

/// A JSON value. An object keeps its members in order, a name that comes
/// twice twice.
#[derive(Debug, PartialEq)]
pub(crate) enum Value {
    Null,
    Bool(bool),
    /// The number's text, which has the form of a JSON number.
    Number(String),
    String(String),
    Array(Vec<Value>),
    Object(Vec<(String, Value)>),
}

impl Value {
    /// The value of the member `name` of an object, the last one where the
    /// name comes more than once, as JavaScript's JSON.parse does.
    pub(crate) fn member(&self, name: &str) -> Option<&Value> {
        match self {
            Value::Object(members) => members.iter().rev().find(|(key, _)| key == name).map(|(_, value)| value),
            _ => None,
        }
    }
}

/// `bytes` as one JSON value with nothing but white space around it, or
/// what is wrong with it (in words, with the byte offset).
pub(crate) fn parse(bytes: &[u8]) -> Result<Value, String> {
    let text = std::str::from_utf8(bytes).map_err(|error| format!("not UTF-8 (at byte {})", error.valid_up_to()))?;
    let mut parser = Parser { text: text.as_bytes(), at: 0, depth: 0 };
    parser.skip_white_space();
    let value = parser.value()?;
    parser.skip_white_space();
    if parser.at != parser.text.len() {
        return Err(parser.error("more after the JSON value"));
    }
    Ok(value)
}

struct Parser<'a> {
    /// Valid UTF-8.
    text: &'a [u8],
    at: usize,
    depth: usize,
}

impl<'a> Parser<'a> {
    fn error(&self, what: &str) -> String {
        format!("not JSON: {} at byte {}", what, self.at)
    }

    fn peek(&self) -> Option<u8> {
        self.text.get(self.at).copied()
    }

    fn skip_white_space(&mut self) {
        while matches!(self.peek(), Some(b' ' | b'\t' | b'\n' | b'\r')) {
            self.at += 1;
        }
    }

    /// Takes `expected` if it comes next.
    fn take(&mut self, expected: u8) -> bool {
        if self.peek() == Some(expected) {
            self.at += 1;
            true
        } else {
            false
        }
    }

    fn value(&mut self) -> Result<Value, String> {
        match self.peek() {
            Some(b'{') => self.nested(Parser::object),
            Some(b'[') => self.nested(Parser::array),
            Some(b'"') => self.string().map(Value::String),
            Some(b'-' | b'0'..=b'9') => self.number(),
            Some(b't') => self.word("true", Value::Bool(true)),
            Some(b'f') => self.word("false", Value::Bool(false)),
            Some(b'n') => self.word("null", Value::Null),
            Some(_) => Err(self.error("no value")),
            None => Err(self.error("the end, where a value belongs,")),
        }
    }

    fn word(&mut self, word: &str, value: Value) -> Result<Value, String> {
        if self.text[self.at..].starts_with(word.as_bytes()) {
            self.at += word.len();
            Ok(value)
        } else {
            Err(self.error("no value"))
        }
    }

    fn nested(&mut self, parse: fn(&mut Parser<'a>) -> Result<Value, String>) -> Result<Value, String> {
        if self.depth == NESTING_LIMIT {
            return Err(self.error(&format!("more than {} levels of arrays and objects", NESTING_LIMIT)));
        }
        self.depth += 1;
        self.at += 1;
        let value = parse(self);
        self.depth -= 1;
        value
    }

    /// The members of an object, after its `{`.
    fn object(&mut self) -> Result<Value, String> {
        let mut members = Vec::new();
        self.skip_white_space();
        if self.take(b'}') {
            return Ok(Value::Object(members));
        }
        loop {
            self.skip_white_space();
            if self.peek() != Some(b'"') {
                return Err(self.error("no member name"));
            }
            let name = self.string()?;
            self.skip_white_space();
            if !self.take(b':') {
                return Err(self.error("no ':' after a member name"));
            }
            self.skip_white_space();
            members.push((name, self.value()?));
            self.skip_white_space();
            if self.take(b'}') {
                return Ok(Value::Object(members));
            }
            if !self.take(b',') {
                return Err(self.error("no ',' or '}' after a member"));
            }
        }
    }

    /// The elements of an array, after its `[`.
    fn array(&mut self) -> Result<Value, String> {
        let mut elements = Vec::new();
        self.skip_white_space();
        if self.take(b']') {
            return Ok(Value::Array(elements));
        }
        loop {
            self.skip_white_space();
            elements.push(self.value()?);
            self.skip_white_space();
            if self.take(b']') {
                return Ok(Value::Array(elements));
            }
            if !self.take(b',') {
                return Err(self.error("no ',' or ']' after an element"));
            }
        }
    }

    /// `-? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?`
    fn number(&mut self) -> Result<Value, String> {
        let start = self.at;
        self.take(b'-');
        if !self.take(b'0') && self.digits() == 0 {
            return Err(self.error("no digit in a number"));
        }
        if self.take(b'.') && self.digits() == 0 {
            return Err(self.error("no digit after a decimal point"));
        }
        if self.take(b'e') || self.take(b'E') {
            if !self.take(b'+') {
                self.take(b'-');
            }
            if self.digits() == 0 {
                return Err(self.error("no digit in an exponent"));
            }
        }
        if matches!(self.peek(), Some(b'0'..=b'9')) {
            return Err(self.error("a leading zero in a number"));
        }
        // ASCII only, so this is a whole string.
        Ok(Value::Number(String::from_utf8_lossy(&self.text[start..self.at]).into_owned()))
    }

    fn digits(&mut self) -> usize {
        let start = self.at;
        while matches!(self.peek(), Some(b'0'..=b'9')) {
            self.at += 1;
        }
        self.at - start
    }

    /// A string, at its opening quote. An escaped UTF-16 surrogate that is
    /// not one of a pair becomes U+FFFD, as no Rust string can hold it.
    fn string(&mut self) -> Result<String, String> {
        self.at += 1;
        let mut string = String::new();
        loop {
            let start = self.at;
            while matches!(self.peek(), Some(c) if c >= 0x20 && c != b'"' && c != b'\\') {
                self.at += 1;
            }
            // The text is UTF-8, and the run ends at an ASCII character.
            string.push_str(&String::from_utf8_lossy(&self.text[start..self.at]));
            match self.peek() {
                Some(b'"') => {
                    self.at += 1;
                    return Ok(string);
                }
                Some(b'\\') => {
                    self.at += 1;
                    string.push(self.escape()?);
                }
                Some(_) => return Err(self.error("a control character in a string")),
                None => return Err(self.error("the end, within a string,")),
            }
        }
    }

    /// The character of an escape, after its backslash.
    fn escape(&mut self) -> Result<char, String> {
        let c = self.peek().ok_or_else(|| self.error("the end, within an escape,"))?;
        self.at += 1;
        Ok(match c {
            b'"' => '"',
            b'\\' => '\\',
            b'/' => '/',
            b'b' => '\u{8}',
            b'f' => '\u{c}',
            b'n' => '\n',
            b'r' => '\r',
            b't' => '\t',
            b'u' => {
                let unit = self.hex_unit()?;
                match unit {
                    0xD800..=0xDBFF if self.text[self.at..].starts_with(b"\\u") => {
                        let resume = self.at;
                        self.at += 2;
                        let low = self.hex_unit()?;
                        if (0xDC00..=0xDFFF).contains(&low) {
                            let code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                            char::from_u32(code).unwrap_or('\u{FFFD}')
                        } else {
                            // Not the second half: it is read on its own.
                            self.at = resume;
                            '\u{FFFD}'
                        }
                    }
                    _ => char::from_u32(unit).unwrap_or('\u{FFFD}'),
                }
            }
            _ => {
                self.at -= 1;
                return Err(self.error("an unknown escape"));
            }
        })
    }

    /// The four hexadecimal digits of a `\u` escape.
    fn hex_unit(&mut self) -> Result<u32, String> {
        let digits = self.text.get(self.at..self.at + 4).filter(|digits| digits.iter().all(u8::is_ascii_hexdigit));
        match digits {
            Some(digits) => {
                self.at += 4;
                Ok(u32::from_str_radix(&String::from_utf8_lossy(digits), 16).unwrap_or(0xFFFD))
            }
            None => Err(self.error("a \\u escape without four hexadecimal digits")),
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn string(text: &str) -> Value {
        Value::String(text.to_string())
    }

    fn number(text: &str) -> Value {
        Value::Number(text.to_string())
    }

    #[test]
    fn reads_every_kind_of_value() {
        let cases: Vec<(&[u8], Value)> = vec![
            (b"null", Value::Null),
            (b" \t\r\ntrue\n", Value::Bool(true)),
            (b"false", Value::Bool(false)),
            (b"0", number("0")),
            (b"-0.5e+10", number("-0.5e+10")),
            (b"1E3", number("1E3")),
            (b"123.456e-7", number("123.456e-7")),
            (b"\"\"", string("")),
            (br#""\"\\\/\b\f\n\r\t""#, string("\"\\/\u{8}\u{c}\n\r\t")),
            (br#""\u00e9\u20AC""#, string("\u{e9}\u{20ac}")),
            ("\"\u{e9}\u{1F600}\"".as_bytes(), string("\u{e9}\u{1F600}")),
            (br#""\ud83d\ude00""#, string("\u{1F600}")),
            (br#""\uDBFF\uDFFF""#, string("\u{10FFFF}")),
            // Surrogates that are no pair become U+FFFD, and what follows
            // them is kept.
            (br#""\ud83dx""#, string("\u{FFFD}x")),
            (br#""\ude00\ud83d""#, string("\u{FFFD}\u{FFFD}")),
            (br#""\ud83d\u0041""#, string("\u{FFFD}A")),
            (br#""\u0000""#, string("\u{0}")),
            (b"[]", Value::Array(vec![])),
            (b"[ 1 , [ {} ] ]", Value::Array(vec![number("1"), Value::Array(vec![Value::Object(vec![])])])),
            (
                br#"{"a":1,"b":{"c":null},"a":"x"}"#,
                Value::Object(vec![
                    ("a".to_string(), number("1")),
                    ("b".to_string(), Value::Object(vec![("c".to_string(), Value::Null)])),
                    ("a".to_string(), string("x")),
                ]),
            ),
        ];
        for (text, expected) in cases {
            assert_eq!(parse(text), Ok(expected), "{:?}", String::from_utf8_lossy(text));
        }
        let duplicated = parse(br#"{"a":1,"a":2}"#).unwrap();
        assert_eq!(duplicated.member("a"), Some(&number("2")));
    }

    #[test]
    fn refuses_what_is_not_strict_json() {
        let cases: &[&[u8]] = &[
            b"",
            b" ",
            b"\xef\xbb\xbf{}",
            b"{} {}",
            b"{},",
            b"{\"a\":1,}",
            b"[1,]",
            b"[,1]",
            b"{'a':1}",
            b"{a:1}",
            b"{\"a\" 1}",
            b"{\"a\":1 \"b\":2}",
            b"{\"a\":}",
            b"[1 2]",
            b"[",
            b"{",
            b"{\"a\":1",
            b"// c\n{}",
            b"{} /* c */",
            b"01",
            b"-01",
            b"+1",
            b".5",
            b"1.",
            b"1.e3",
            b"1e",
            b"1e+",
            b"-",
            b"0x10",
            b"NaN",
            b"Infinity",
            b"-Infinity",
            b"tru",
            b"nulll",
            b"True",
            b"\"abc",
            b"\"a\tb\"",
            b"\"a\nb\"",
            b"\"\x1f\"",
            b"\"\\x41\"",
            b"\"\\'\"",
            b"\"\\u12\"",
            b"\"\\u12g4\"",
            b"\"\\U0041\"",
            b"\"\\",
            b"\"\xff\"",
            b"\"\xc3\"",
            b"\"\xed\xa0\x80\"",
            b"\"\xc0\xaf\"",
            b"{\"\xe9\":1}",
            b"\x0c{}",
            b"\xc2\xa0{}",
        ];
        for &text in cases {
            assert!(parse(text).is_err(), "{:?} parsed", String::from_utf8_lossy(text));
        }
    }

    #[test]
    fn limits_how_deep_values_nest() {
        let nested = |depth: usize| format!("{}{}", "[".repeat(depth), "]".repeat(depth));
        assert!(parse(nested(NESTING_LIMIT).as_bytes()).is_ok());
        let error = parse(nested(NESTING_LIMIT + 1).as_bytes()).unwrap_err();
        assert!(error.contains("levels"), "{}", error);
        // Deeper than any stack could take, were there no limit.
        let objects = "{\"a\":".repeat(100_000);
        assert!(parse(objects.as_bytes()).unwrap_err().contains("levels"));
    }
}
