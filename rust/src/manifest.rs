//! The feed's manifest: a JSON object that names the product, its newest
//! version and that version's file. Fields other than these are passed
//! over, so that a feed can carry more for other readers.

use crate::json::{self, Value};
use crate::rfc3339::Moment;
use crate::version::Version;

/// The largest size a manifest may give: JavaScript's largest safe integer,
/// so that every reader of the feed takes the same number from it.
const LARGEST_SIZE: u64 = (1 << 53) - 1;

/// What a manifest says, each field checked for its form.
#[derive(Debug)]
pub(crate) struct Manifest {
    pub(crate) product: String,
    pub(crate) version_text: String,
    pub(crate) version: Version,
    /// A URL, absolute or relative to the manifest's.
    pub(crate) file: String,
    pub(crate) size: u64,
    pub(crate) sha256: String,
    pub(crate) expires: Option<(String, Moment)>,
}

impl Manifest {
    /// The manifest in `bytes`, or what is wrong with it, in words.
    pub(crate) fn parse(bytes: &[u8]) -> Result<Manifest, String> {
        let root = json::parse(bytes)?;
        if !matches!(root, Value::Object(_)) {
            return Err("not a JSON object".to_string());
        }
        let string = |name: &str| match root.member(name) {
            Some(Value::String(text)) => Ok(text.clone()),
            Some(_) => Err(format!("\"{}\" is not a string", name)),
            None => Err(format!("\"{}\" is missing", name)),
        };
        let product = string("product")?;
        let version_text = string("version")?;
        let version = Version::parse(&version_text)
            .ok_or_else(|| format!("\"version\" is not 1 to 4 numbers with dots between: \"{}\"", version_text))?;
        let file = string("file")?;
        if file.is_empty() {
            return Err("\"file\" is empty".to_string());
        }
        let size = match root.member("size") {
            Some(Value::Number(text)) => whole_number(text)
                .filter(|size| (1..=LARGEST_SIZE).contains(size))
                .ok_or_else(|| format!("\"size\" is not a whole number from 1 to 2^53-1: {}", text))?,
            Some(_) => return Err("\"size\" is not a number".to_string()),
            None => return Err("\"size\" is missing".to_string()),
        };
        let sha256 = string("sha256")?;
        if sha256.len() != 64 || !sha256.bytes().all(|c| c.is_ascii_hexdigit()) {
            return Err(format!("\"sha256\" is not 64 hexadecimal digits: \"{}\"", sha256));
        }
        let expires = match root.member("expires") {
            None => None,
            Some(_) => {
                let text = string("expires")?;
                let moment = Moment::parse(&text).ok_or_else(|| {
                    format!("\"expires\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ that exists: \"{}\"", text)
                })?;
                Some((text, moment))
            }
        };
        Ok(Manifest { product, version_text, version, file, size, sha256, expires })
    }
}

/// The value of a JSON number's text when it is a whole number that a u64
/// holds, however it is written: `1000`, `1000.0`, `1e3`, `10000e-1`,
/// `0.1e4`. `None` for a fraction, a negative number or one too large.
fn whole_number(text: &str) -> Option<u64> {
    let (negative, text) = match text.strip_prefix('-') {
        Some(rest) => (true, rest),
        None => (false, text),
    };
    let (mantissa, exponent) = match text.find(|c| c == 'e' || c == 'E') {
        Some(at) => (&text[..at], &text[at + 1..]),
        None => (text, "0"),
    };
    let (whole, fraction) = mantissa.split_once('.').unwrap_or((mantissa, ""));
    // The value is digits * 10^scale. An exponent too large for an i64
    // makes a number too small to be whole or too large to be a size.
    let digits = format!("{}{}", whole, fraction);
    let digits = digits.trim_start_matches('0');
    if digits.is_empty() {
        return Some(0);
    }
    let exponent: i64 = exponent.strip_prefix('+').unwrap_or(exponent).parse().ok()?;
    let trimmed = digits.trim_end_matches('0');
    let scale = exponent - fraction.len() as i64 + (digits.len() - trimmed.len()) as i64;
    if negative || scale < 0 || trimmed.len() + scale as usize > 20 {
        return None;
    }
    let mut value: u64 = trimmed.parse().ok()?;
    for _ in 0..scale {
        value = value.checked_mul(10)?;
    }
    Some(value)
}

#[cfg(test)]
mod tests {
    use super::*;

    const SHA256: &str = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

    /// A manifest with every field good, `change` applied to its members.
    fn manifest(change: &str) -> Vec<u8> {
        let base =
            format!(r#""product":"App","version":"1.2.3","file":"app-1.2.3.exe","size":1000,"sha256":"{}""#, SHA256);
        format!("{{{}{}}}", base, change).into_bytes()
    }

    #[test]
    fn reads_the_fields_and_passes_over_others() {
        let text = format!(
            r#"{{"notes":{{"en":["x"]}},"product":"App","version":"01.2.10.0","file":"../f.exe","size":5e0,
                "sha256":"{}","expires":"2099-12-31T23:59:59.5z","extra":null}}"#,
            SHA256.to_uppercase()
        );
        let read = Manifest::parse(text.as_bytes()).unwrap();
        assert_eq!(
            (&read.product[..], &read.version_text[..], &read.file[..], read.size),
            ("App", "01.2.10.0", "../f.exe", 5)
        );
        assert_eq!(read.sha256, SHA256.to_uppercase());
        assert_eq!(read.expires.map(|(text, _)| text).as_deref(), Some("2099-12-31T23:59:59.5z"));
        assert!(Manifest::parse(&manifest("")).unwrap().expires.is_none());
        // The last of two members of one name counts.
        assert_eq!(Manifest::parse(&manifest(r#","product":"Other""#)).unwrap().product, "Other");
    }

    #[test]
    fn takes_a_size_written_in_any_form_of_a_whole_number() {
        let whole = [
            ("1000", 1000),
            ("1000.0", 1000),
            ("1e3", 1000),
            ("1E+3", 1000),
            ("10000e-1", 1000),
            ("0.1e4", 1000),
            ("1.000e3", 1000),
            ("0.5e1", 5),
            ("1", 1),
            ("9007199254740991", 9_007_199_254_740_991),
            ("9007199254740991.000", 9_007_199_254_740_991),
            ("9.007199254740991e15", 9_007_199_254_740_991),
        ];
        for (text, size) in whole {
            let change = format!(r#","size":{}"#, text);
            assert_eq!(Manifest::parse(&manifest(&change)).map(|m| m.size), Ok(size), "{}", text);
        }
        let refused = [
            "0",
            "-0",
            "0.0",
            "0e5",
            "-1",
            "-1000",
            "1.5",
            "1e-1",
            "1001e-3",
            "9007199254740992",
            "9.007199254740992e15",
            "18446744073709551616",
            "1e20",
            "1e400",
            "1e99999999999999999999",
            "1e-99999999999999999999",
            "\"1000\"",
            "null",
            "true",
            "[1000]",
        ];
        for text in refused {
            let change = format!(r#","size":{}"#, text);
            let error = Manifest::parse(&manifest(&change)).unwrap_err();
            assert!(error.contains("\"size\""), "{}: {}", text, error);
        }
    }

    #[test]
    fn refuses_fields_that_are_missing_or_not_of_their_form() {
        let cases = [
            (r#","product":null"#, "\"product\" is not a string"),
            (r#","version":1.2"#, "\"version\" is not a string"),
            (r#","version":"1.2.3.4.5""#, "\"version\" is not 1 to 4"),
            (r#","version":"v1.2""#, "\"version\" is not 1 to 4"),
            (r#","version":"""#, "\"version\" is not 1 to 4"),
            (r#","file":"""#, "\"file\" is empty"),
            (r#","file":["a"]"#, "\"file\" is not a string"),
            (r#","sha256":"9f86""#, "\"sha256\" is not 64"),
            (r#","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0g""#, "\"sha256\" is not 64"),
            (
                r#","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ""#,
                "\"sha256\" is not 64",
            ),
            (r#","expires":null"#, "\"expires\" is not a string"),
            (r#","expires":1893456000"#, "\"expires\" is not a string"),
            (r#","expires":"2030-01-01T00:00:00+01:00""#, "\"expires\" is not a UTC time"),
            (r#","expires":"2030-02-30T00:00:00Z""#, "\"expires\" is not a UTC time"),
        ];
        for (change, error) in cases {
            let result = Manifest::parse(&manifest(change));
            assert!(matches!(&result, Err(message) if message.contains(error)), "{}: {:?}", change, result);
        }
        let missing = [
            ("product", r#"{"version":"1","file":"f","size":1,"sha256":"SHA"}"#),
            ("version", r#"{"product":"p","file":"f","size":1,"sha256":"SHA"}"#),
            ("file", r#"{"product":"p","version":"1","size":1,"sha256":"SHA"}"#),
            ("size", r#"{"product":"p","version":"1","file":"f","sha256":"SHA"}"#),
            ("sha256", r#"{"product":"p","version":"1","file":"f","size":1}"#),
        ];
        for (name, text) in missing {
            let result = Manifest::parse(text.replace("SHA", SHA256).as_bytes());
            assert_eq!(result.unwrap_err(), format!("\"{}\" is missing", name));
        }
        for text in ["[]", "\"App\"", "null", "{\"product\":\"App\""] {
            assert!(Manifest::parse(text.as_bytes()).is_err(), "{}", text);
        }
    }
}
