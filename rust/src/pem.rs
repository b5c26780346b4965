//! PEM text as `openssl` writes a public key: base64 between
//! `-----BEGIN PUBLIC KEY-----` and `-----END PUBLIC KEY-----`. A program
//! may hold several keys in one text, to move from one key to another.

const BEGIN: &str = "-----BEGIN PUBLIC KEY-----";
const END: &str = "-----END PUBLIC KEY-----";

/// The DER of each `PUBLIC KEY` block in `text`, in order, or what is wrong
/// with the text: no such block, one without its end line, or one whose
/// base64 is not. Whatever lies outside the blocks (other blocks, words)
/// is passed over.
pub(crate) fn public_key_blocks(text: &str) -> Result<Vec<Vec<u8>>, String> {
    let mut blocks = Vec::new();
    let mut rest = text;
    while let Some(begin) = rest.find(BEGIN) {
        let after_begin = &rest[begin + BEGIN.len()..];
        let end = match after_begin.find(END) {
            Some(end) => end,
            None => return Err(format!("public key {} has no \"{}\" line", blocks.len() + 1, END)),
        };
        match base64(&after_begin[..end]) {
            Some(der) if !der.is_empty() => blocks.push(der),
            _ => return Err(format!("public key {} is not base64", blocks.len() + 1)),
        }
        rest = &after_begin[end + END.len()..];
    }
    if blocks.is_empty() {
        return Err(format!("the public key text holds no \"{}\" block", BEGIN));
    }
    Ok(blocks)
}

/// The bytes that `text` encodes in base64 (RFC 4648, with its `=`
/// padding), white space and line breaks passed over; `None` when it is
/// not base64.
fn base64(text: &str) -> Option<Vec<u8>> {
    fn value(c: u8) -> Option<u32> {
        Some(match c {
            b'A'..=b'Z' => c - b'A',
            b'a'..=b'z' => c - b'a' + 26,
            b'0'..=b'9' => c - b'0' + 52,
            b'+' => 62,
            b'/' => 63,
            _ => return None,
        } as u32)
    }

    let characters: Vec<u8> = text.bytes().filter(|c| !c.is_ascii_whitespace()).collect();
    if characters.len() % 4 != 0 {
        return None;
    }
    let mut bytes = Vec::with_capacity(characters.len() / 4 * 3);
    for (at, quantum) in characters.chunks(4).enumerate() {
        let last = at == characters.len() / 4 - 1;
        let padding = quantum.iter().rev().take_while(|&&c| c == b'=').count();
        if padding > 2 || (padding > 0 && !last) {
            return None;
        }
        let mut bits = 0;
        for &c in &quantum[..4 - padding] {
            bits = bits << 6 | value(c)?;
        }
        bits <<= 6 * padding as u32;
        bytes.extend(&bits.to_be_bytes()[1..4 - padding]);
    }
    Some(bytes)
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn decodes_base64() {
        let cases: &[(&str, Option<&[u8]>)] = &[
            ("", Some(b"")),
            ("TWFu", Some(b"Man")),
            ("TWE=", Some(b"Ma")),
            ("TQ==", Some(b"M")),
            ("TW\r\nFu TQ\t==\n", Some(b"ManM")),
            ("+/+/", Some(&[0xfb, 0xff, 0xbf])),
            ("TWF", None),
            ("TQ=", None),
            ("T===", None),
            ("TQ==TWFu", None),
            ("TW=u", None),
            ("TWF-", None),
            ("TWF_", None),
            ("TWF\u{e9}", None),
        ];
        for &(text, bytes) in cases {
            assert_eq!(base64(text).as_deref(), bytes, "{:?}", text);
        }
    }

    #[test]
    fn finds_every_public_key_block() {
        let text = "Keys of the publisher, the new one first.\r\n\
                    -----BEGIN PUBLIC KEY-----\r\nAQID\r\nBA==\r\n-----END PUBLIC KEY-----\r\n\
                    -----BEGIN CERTIFICATE-----\nBQY=\n-----END CERTIFICATE-----\n\
                    -----BEGIN EC PUBLIC KEY-----\nBQY=\n-----END EC PUBLIC KEY-----\n\
                        -----BEGIN PUBLIC KEY-----\n    BQY=\n    -----END PUBLIC KEY-----";
        assert_eq!(public_key_blocks(text), Ok(vec![vec![1, 2, 3, 4], vec![5, 6]]));

        let bad = [
            ("", "holds no"),
            ("-----BEGIN EC PUBLIC KEY-----\nAQID\n-----END EC PUBLIC KEY-----\n", "holds no"),
            ("-----BEGIN RSA PUBLIC KEY-----\nAQID\n-----END RSA PUBLIC KEY-----\n", "holds no"),
            ("-----BEGIN PUBLIC KEY-----\nAQID\n", "public key 1 has no"),
            ("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", "public key 1 is not base64"),
            ("-----BEGIN PUBLIC KEY-----\nAQ!D\n-----END PUBLIC KEY-----\n", "public key 1 is not base64"),
            (
                "-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\n-----BEGIN PUBLIC KEY-----\nAQID\n",
                "public key 2 has no",
            ),
            (
                "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END PUBLIC KEY-----\n",
                "public key 1 is not base64",
            ),
        ];
        for (text, error) in bad {
            let result = public_key_blocks(text);
            assert!(matches!(&result, Err(message) if message.contains(error)), "{:?}: {:?}", text, result);
        }
    }
}
