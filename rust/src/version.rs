use std::cmp::Ordering;

/// A version of 1 to 4 dot-separated decimal numbers (`1`, `1.2`,
/// `1.2.3.4`), of any size: each number is kept as its digits without
/// leading zeros, so that `007` is `7` and no number is too large.
#[derive(Debug)]
pub(crate) struct Version {
    numbers: Vec<String>,
}

impl Version {
    /// `text` as a version; `None` when it is not 1 to 4 numbers of ASCII
    /// digits joined by single dots.
    pub(crate) fn parse(text: &str) -> Option<Version> {
        let numbers: Vec<&str> = text.split('.').collect();
        let decimal = |number: &&str| !number.is_empty() && number.bytes().all(|c| c.is_ascii_digit());
        if numbers.len() > 4 || !numbers.iter().all(decimal) {
            return None;
        }
        Some(Version { numbers: numbers.iter().map(|number| number.trim_start_matches('0').to_string()).collect() })
    }

    /// Whether this version is strictly newer than `other`, number by
    /// number, a missing number counting as 0 (`1.2` is `1.2.0.0`).
    pub(crate) fn is_newer_than(&self, other: &Version) -> bool {
        let count = self.numbers.len().max(other.numbers.len());
        for at in 0..count {
            let mine = self.numbers.get(at).map_or("", String::as_str);
            let theirs = other.numbers.get(at).map_or("", String::as_str);
            // Digits without leading zeros: the longer is the larger.
            match mine.len().cmp(&theirs.len()).then_with(|| mine.cmp(theirs)) {
                Ordering::Equal => continue,
                order => return order == Ordering::Greater,
            }
        }
        false
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn takes_one_to_four_decimal_numbers_only() {
        for good in ["1", "0", "1.2", "1.2.3.4", "007.0.10", "123456789012345678901234567890"] {
            assert!(Version::parse(good).is_some(), "{:?}", good);
        }
        let bad = [
            "",
            ".",
            "1.",
            ".1",
            "1..2",
            "1.2.3.4.5",
            "v1.2",
            "1.2-beta",
            "1.2 ",
            " 1",
            "+1",
            "-1",
            "1e3",
            "1,2",
            "\u{0661}", // a digit, but not an ASCII one
        ];
        for bad in bad {
            assert!(Version::parse(bad).is_none(), "{:?}", bad);
        }
    }

    #[test]
    fn compares_number_by_number() {
        // (newer, older): the first is offered over the second, not the
        // other way round.
        let newer = [
            ("1.10.0", "1.9.0"),
            ("2", "1.99.99.99"),
            ("1.2.0.1", "1.2"),
            ("1.0.10", "1.0.9"),
            ("10", "9"),
            ("1.02", "1.1"),
            ("100000000000000000000001", "100000000000000000000000"),
            ("18446744073709551616", "18446744073709551615"),
        ];
        for (a, b) in newer {
            let (a_version, b_version) = (Version::parse(a).unwrap(), Version::parse(b).unwrap());
            assert!(a_version.is_newer_than(&b_version), "{} is newer than {}", a, b);
            assert!(!b_version.is_newer_than(&a_version), "{} is not newer than {}", b, a);
        }
        for (a, b) in [("1.2", "1.2.0.0"), ("1.02", "1.2"), ("0", "0.0"), ("007", "7"), ("3.4.5", "3.4.5")] {
            let (a_version, b_version) = (Version::parse(a).unwrap(), Version::parse(b).unwrap());
            assert!(!a_version.is_newer_than(&b_version) && !b_version.is_newer_than(&a_version), "{} == {}", a, b);
        }
    }
}
