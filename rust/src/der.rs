//! The two DER structures that the feed's check reads: an ECDSA signature,
//! which CNG wants as its two numbers side by side, and the public key's
//! SubjectPublicKeyInfo, which must be an EC key on the P-256 curve. Only
//! DER's strict form is taken: definite lengths in their shortest form,
//! integers in their fewest bytes, nothing after the end.

/// The bytes of a P-256 number, and of a signature's r and s each.
const NUMBER_SIZE: usize = 32;

const SEQUENCE: u8 = 0x30;
const INTEGER: u8 = 0x02;
const BIT_STRING: u8 = 0x03;
const OBJECT_IDENTIFIER: u8 = 0x06;

/// The DER contents of the object identifiers id-ecPublicKey
/// (1.2.840.10045.2.1) and prime256v1 (1.2.840.10045.3.1.7).
const EC_PUBLIC_KEY: &[u8] = &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01];
const PRIME256V1: &[u8] = &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07];

/// A DER signature, `SEQUENCE { r INTEGER, s INTEGER }` of two positive
/// numbers of at most 32 bytes, as the 64 bytes `r || s`, each number
/// right-aligned in its half: what BCryptVerifySignature takes.
pub(crate) fn ecdsa_signature(der: &[u8]) -> Option<[u8; 2 * NUMBER_SIZE]> {
    let mut outer = Reader(der);
    let mut numbers = Reader(outer.element(SEQUENCE)?);
    if !outer.0.is_empty() {
        return None;
    }
    let mut signature = [0; 2 * NUMBER_SIZE];
    for half in signature.chunks_mut(NUMBER_SIZE) {
        let number = positive_integer(numbers.element(INTEGER)?)?;
        if number.len() > NUMBER_SIZE {
            return None;
        }
        half[NUMBER_SIZE - number.len()..].copy_from_slice(number);
    }
    if numbers.0.is_empty() {
        Some(signature)
    } else {
        None
    }
}

/// Whether `der` is a SubjectPublicKeyInfo of an EC key on P-256, its point
/// written uncompressed:
/// `SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING 04 X Y }`.
/// Whether the point lies on the curve is for Windows to tell, when it
/// imports the key.
pub(crate) fn is_p256_public_key(der: &[u8]) -> bool {
    let check = || -> Option<()> {
        let mut outer = Reader(der);
        let mut info = Reader(outer.element(SEQUENCE)?);
        let mut algorithm = Reader(info.element(SEQUENCE)?);
        let key = info.element(BIT_STRING)?;
        let algorithm_right = algorithm.element(OBJECT_IDENTIFIER)? == EC_PUBLIC_KEY
            && algorithm.element(OBJECT_IDENTIFIER)? == PRIME256V1;
        // No unused bits, and the point's 0x04 (uncompressed) and X and Y.
        let key_right = key.len() == 2 + 2 * NUMBER_SIZE && key[0] == 0 && key[1] == 0x04;
        let ended = outer.0.is_empty() && info.0.is_empty() && algorithm.0.is_empty();
        if algorithm_right && key_right && ended {
            Some(())
        } else {
            None
        }
    };
    check().is_some()
}

/// The contents of a DER INTEGER that is positive, without the zero byte
/// that keeps its top bit from reading as a sign: `None` for zero, a
/// negative number, and one not written in its fewest bytes.
fn positive_integer(contents: &[u8]) -> Option<&[u8]> {
    match contents {
        [] | [0] => None,
        [first, ..] if *first >= 0x80 => None,
        [0, second, ..] if *second < 0x80 => None,
        [0, rest @ ..] => Some(rest),
        _ => Some(contents),
    }
}

/// What is left of some DER to read.
struct Reader<'a>(&'a [u8]);

impl<'a> Reader<'a> {
    /// The contents of the next element, which must have the tag `tag` and
    /// a definite length in its shortest form that fits in what is left.
    fn element(&mut self, tag: u8) -> Option<&'a [u8]> {
        let bytes = self.0;
        if bytes.len() < 2 || bytes[0] != tag {
            return None;
        }
        let (length, header) = match bytes[1] {
            short @ 0..=0x7f => (short as usize, 2),
            // Long forms of one and two bytes: a manifest's signature and
            // key are short, and a length under 128 must take the short
            // form, one under 256 the one-byte form.
            0x81 if bytes.len() >= 3 && bytes[2] >= 0x80 => (bytes[2] as usize, 3),
            0x82 if bytes.len() >= 4 && bytes[2] != 0 => ((bytes[2] as usize) << 8 | bytes[3] as usize, 4),
            _ => return None,
        };
        let contents = bytes.get(header..header + length)?;
        self.0 = &bytes[header + length..];
        Some(contents)
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    /// DER of an element with `tag` around `contents`, in the shortest
    /// form of its length.
    fn element(tag: u8, contents: &[u8]) -> Vec<u8> {
        let mut der = vec![tag];
        match contents.len() {
            length @ 0..=0x7f => der.push(length as u8),
            length @ 0x80..=0xff => der.extend([0x81, length as u8]),
            length => der.extend([0x82, (length >> 8) as u8, length as u8]),
        }
        der.extend(contents);
        der
    }

    fn signature(r: &[u8], s: &[u8]) -> Vec<u8> {
        element(SEQUENCE, &[element(INTEGER, r), element(INTEGER, s)].concat())
    }

    #[test]
    fn turns_a_der_signature_into_r_and_s() {
        // r with the zero byte that keeps its top bit positive, s short.
        let r: Vec<u8> = (0x80..0xa0).collect();
        let der = signature(&[&[0][..], &r].concat(), &[0x01, 0x02]);
        let raw = ecdsa_signature(&der).unwrap();
        assert_eq!(&raw[..32], &r[..]);
        assert_eq!(&raw[32..62], &[0; 30][..]);
        assert_eq!(&raw[62..], &[0x01, 0x02]);
        // Both 32 bytes with the top bit clear: 70 bytes in all.
        let full = signature(&[0x7f; 32], &[0x11; 32]);
        assert_eq!(full.len(), 70);
        assert_eq!(&ecdsa_signature(&full).unwrap()[..], &[[0x7f; 32], [0x11; 32]].concat()[..]);
    }

    #[test]
    fn refuses_der_that_is_not_strict() {
        let good = signature(&[0x7f; 32], &[0x11; 32]);
        let mut trailing = good.clone();
        trailing.push(0);
        let mut long_form = vec![SEQUENCE, 0x81, 68];
        long_form.extend(&good[2..]);
        let mut indefinite = vec![SEQUENCE, 0x80];
        indefinite.extend(&good[2..]);
        indefinite.extend([0, 0]);
        let mut short = good.clone();
        short.pop();
        let mut longer_than_said = good.clone();
        longer_than_said[1] += 1;
        longer_than_said.push(0);
        let cases: Vec<(&str, Vec<u8>)> = vec![
            ("nothing", vec![]),
            ("a byte after the end", trailing),
            ("a long-form length under 128", long_form),
            ("an indefinite length", indefinite),
            ("cut short", short),
            ("a byte in the sequence after s", longer_than_said),
            ("one integer", element(SEQUENCE, &element(INTEGER, &[1]))),
            ("three integers", element(SEQUENCE, &vec![element(INTEGER, &[1]); 3].concat())),
            ("a set", element(0x31, &[element(INTEGER, &[1]), element(INTEGER, &[1])].concat())),
            ("r not an integer", element(SEQUENCE, &[element(0x04, &[1]), element(INTEGER, &[1])].concat())),
            ("r negative", signature(&[0x80; 32], &[1])),
            ("r zero", signature(&[0], &[1])),
            ("s empty", signature(&[1], &[])),
            ("s with a needless zero byte", signature(&[1], &[0, 0x7f])),
            ("s with a needless 0xff byte", signature(&[1], &[0xff, 0x80])),
            ("r of 33 bytes", signature(&[0x01; 33], &[1])),
            ("r of 33 bytes after its zero", signature(&[&[0][..], &[0x80; 33]].concat(), &[1])),
        ];
        for (what, der) in cases {
            assert!(ecdsa_signature(&der).is_none(), "{}: {:02x?}", what, der);
        }
    }

    fn public_key(algorithm: &[u8], curve: &[u8], key: &[u8]) -> Vec<u8> {
        let algorithm =
            element(SEQUENCE, &[element(OBJECT_IDENTIFIER, algorithm), element(OBJECT_IDENTIFIER, curve)].concat());
        element(SEQUENCE, &[algorithm, element(BIT_STRING, key)].concat())
    }

    #[test]
    fn knows_a_p256_key_from_others() {
        let point = [&[0, 0x04][..], &[0x5a; 64]].concat();
        assert!(is_p256_public_key(&public_key(EC_PUBLIC_KEY, PRIME256V1, &point)));

        // P-384's identifier is 1.3.132.0.34.
        let p384 = [0x2b, 0x81, 0x04, 0x00, 0x22];
        let compressed = [&[0, 0x02][..], &[0x5a; 32]].concat();
        let mut trailing = public_key(EC_PUBLIC_KEY, PRIME256V1, &point);
        trailing.push(0);
        let rsa = [0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01];
        let cases: Vec<(&str, Vec<u8>)> = vec![
            ("another curve", public_key(EC_PUBLIC_KEY, &p384, &[&[0, 0x04][..], &[0x5a; 96]].concat())),
            ("RSA", public_key(&rsa, PRIME256V1, &point)),
            ("a compressed point", public_key(EC_PUBLIC_KEY, PRIME256V1, &compressed)),
            ("unused bits", public_key(EC_PUBLIC_KEY, PRIME256V1, &[&[1, 0x04][..], &[0x5a; 64]].concat())),
            ("a short point", public_key(EC_PUBLIC_KEY, PRIME256V1, &point[..65])),
            ("a byte after the end", trailing),
            ("nothing", vec![]),
        ];
        for (what, der) in cases {
            assert!(!is_p256_public_key(&der), "{}", what);
        }
    }
}
