//! The manifest's expiry time: RFC 3339 in UTC only,
//! `YYYY-MM-DDTHH:MM:SS[.fraction]Z`.

use std::time::{SystemTime, UNIX_EPOCH};

/// A moment in UTC, ordered in time: seconds since 1970-01-01T00:00:00Z
/// (negative before), nanoseconds, and whether the text had digits beyond
/// the nanosecond that are not all 0, which make it later than the same
/// nanosecond without them.
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord)]
pub(crate) struct Moment {
    seconds: i64,
    nanoseconds: u32,
    later_within_the_nanosecond: bool,
}

impl Moment {
    /// The system clock's time now.
    pub(crate) fn now() -> Moment {
        let (seconds, nanoseconds) = match SystemTime::now().duration_since(UNIX_EPOCH) {
            Ok(since) => (since.as_secs() as i64, since.subsec_nanos()),
            // A clock set before 1970: every expiry of 1970 on lies ahead.
            Err(before) => (-(before.duration().as_secs() as i64) - 1, 0),
        };
        Moment { seconds, nanoseconds, later_within_the_nanosecond: false }
    }

    /// `text` as `YYYY-MM-DDTHH:MM:SS[.fraction]Z`, `T` and `Z` in either
    /// case, with a date that exists and a time of day from 00:00:00 to
    /// 23:59:59 (no leap second). No offset but `Z`.
    pub(crate) fn parse(text: &str) -> Option<Moment> {
        let bytes = text.as_bytes();
        if bytes.len() < 20 || !bytes.is_ascii() {
            return None;
        }
        let number = |from: usize, to: usize| -> Option<u32> {
            let digits = &text[from..to];
            if digits.bytes().all(|c| c.is_ascii_digit()) {
                digits.parse().ok()
            } else {
                None
            }
        };
        let separators = [(4, b'-'), (7, b'-'), (13, b':'), (16, b':')];
        if separators.iter().any(|&(at, c)| bytes[at] != c) || !matches!(bytes[10], b'T' | b't') {
            return None;
        }
        let (year, month, day) = (number(0, 4)?, number(5, 7)?, number(8, 10)?);
        let (hour, minute, second) = (number(11, 13)?, number(14, 16)?, number(17, 19)?);
        if !(1..=12).contains(&month) || day < 1 || day > days_in_month(year, month) {
            return None;
        }
        if hour > 23 || minute > 59 || second > 59 {
            return None;
        }
        let rest = &text[19..];
        let fraction = match rest.strip_suffix(|c| c == 'Z' || c == 'z') {
            Some("") => "",
            Some(fraction) => fraction.strip_prefix('.').filter(|digits| !digits.is_empty())?,
            None => return None,
        };
        if !fraction.bytes().all(|c| c.is_ascii_digit()) {
            return None;
        }
        let (nanosecond_digits, beyond) = fraction.split_at(fraction.len().min(9));
        let nanoseconds = format!("{:0<9}", nanosecond_digits).parse().ok()?;
        let days = days_since_1970(year as i64, month as i64, day as i64);
        Some(Moment {
            seconds: days * 86_400 + (hour * 3600 + minute * 60 + second) as i64,
            nanoseconds,
            later_within_the_nanosecond: beyond.bytes().any(|c| c != b'0'),
        })
    }
}

fn days_in_month(year: u32, month: u32) -> u32 {
    match month {
        2 if year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) => 29,
        2 => 28,
        4 | 6 | 9 | 11 => 30,
        _ => 31,
    }
}

/// Days from 1970-01-01 to the date, in the Gregorian calendar carried back
/// before its start, as RFC 3339 does.
fn days_since_1970(year: i64, month: i64, day: i64) -> i64 {
    // Years counted from March, so that the leap day comes last.
    let year = if month <= 2 { year - 1 } else { year };
    let era = year.div_euclid(400);
    let year_of_era = year - era * 400;
    let day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    let day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    era * 146_097 + day_of_era - 719_468
}

#[cfg(test)]
mod tests {
    use super::*;

    fn seconds(text: &str) -> i64 {
        Moment::parse(text).unwrap_or_else(|| panic!("{:?} did not parse", text)).seconds
    }

    #[test]
    fn reads_utc_times_to_the_second() {
        let cases = [
            ("1970-01-01T00:00:00Z", 0),
            ("1969-12-31T23:59:59Z", -1),
            ("2000-02-29T12:00:00Z", 951_825_600),
            ("2038-01-19T03:14:08z", 2_147_483_648),
            ("2024-12-31t23:59:59.999Z", 1_735_689_599),
            ("0000-03-01T00:00:00Z", -62_162_035_200),
            ("9999-12-31T23:59:59Z", 253_402_300_799),
        ];
        for (text, expected) in cases {
            assert_eq!(seconds(text), expected, "{}", text);
        }
    }

    #[test]
    fn orders_fractions_of_a_second() {
        let ascending = [
            "2030-01-01T00:00:00Z",
            "2030-01-01T00:00:00.000000000Z",
            "2030-01-01T00:00:00.0000000001Z",
            "2030-01-01T00:00:00.5Z",
            "2030-01-01T00:00:00.999999999Z",
            "2030-01-01T00:00:01Z",
        ];
        let moments: Vec<Moment> = ascending.iter().map(|text| Moment::parse(text).unwrap()).collect();
        assert_eq!(moments[0], moments[1]);
        for pair in moments[1..].windows(2) {
            assert!(pair[0] < pair[1], "{:?} < {:?}", pair[0], pair[1]);
        }
        assert!(Moment::parse("2000-01-01T00:00:00Z").unwrap() < Moment::now());
        assert!(Moment::parse("9999-01-01T00:00:00Z").unwrap() > Moment::now());
    }

    #[test]
    fn refuses_what_is_not_a_utc_time_that_exists() {
        let bad = [
            "",
            "2030-01-01",
            "2030-01-01T00:00:00",
            "2030-01-01T00:00:00+00:00",
            "2030-01-01T00:00:00+01:00",
            "2030-01-01 00:00:00Z",
            "2030-01-01T00:00Z",
            "2030-01-01T00:00:00.Z",
            "2030-01-01T00:00:00,5Z",
            "2030-01-01T00:00:00.5ZZ",
            "2030-01-01T00:00:00.-5Z",
            "2030-1-01T00:00:00Z",
            "+2030-01-01T00:00:00Z",
            "20300-01-01T00:00:00Z",
            "2030-00-01T00:00:00Z",
            "2030-13-01T00:00:00Z",
            "2030-01-00T00:00:00Z",
            "2030-01-32T00:00:00Z",
            "2030-04-31T00:00:00Z",
            "2030-02-29T00:00:00Z",
            "1900-02-29T00:00:00Z",
            "2030-01-01T24:00:00Z",
            "2030-01-01T00:60:00Z",
            "2030-01-01T23:59:60Z",
            "2030-01-01T0a:00:00Z",
            "2030-01-01T00:00:00.\u{0665}Z",
        ];
        for text in bad {
            assert!(Moment::parse(text).is_none(), "{:?} parsed", text);
        }
    }
}
