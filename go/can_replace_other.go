//go:build !windows

package relauncher

// tokenVirtualized: only Windows virtualizes a program's file writes.
func tokenVirtualized() bool { return false }

// probeTarget fails: CanReplace does not get this far on this system.
func probeTarget(target string) error { return errNotWindows }
