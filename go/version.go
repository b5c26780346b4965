package relauncher

import "strings"

// parseVersion splits a version of 1 to 4 dot-separated decimal numbers, of
// any length, into those numbers as digit strings without leading zeros ("0"
// becomes ""). ok is false for anything else.
func parseVersion(version string) (numbers []string, ok bool) {
	numbers = strings.Split(version, ".")
	if len(numbers) > 4 {
		return nil, false
	}
	for i, number := range numbers {
		if number == "" {
			return nil, false
		}
		for j := 0; j < len(number); j++ {
			if number[j] < '0' || number[j] > '9' {
				return nil, false
			}
		}
		numbers[i] = strings.TrimLeft(number, "0")
	}
	return numbers, true
}

// compareVersions returns -1, 0 or 1 as a is older than, the same as or
// newer than b, number by number, a missing number counting as 0. The
// numbers are compared as digit strings so that no length overflows.
func compareVersions(a, b []string) int {
	for i := 0; i < len(a) || i < len(b); i++ {
		x, y := versionNumber(a, i), versionNumber(b, i)
		switch {
		case len(x) < len(y):
			return -1
		case len(x) > len(y):
			return 1
		}
		if c := strings.Compare(x, y); c != 0 {
			return c
		}
	}
	return 0
}

func versionNumber(numbers []string, i int) string {
	if i < len(numbers) {
		return numbers[i]
	}
	return ""
}
