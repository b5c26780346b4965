//go:build windows

package relauncher

import (
	"syscall"
	"unsafe"
)

// Not in package syscall.
const deleteAccess = 0x00010000

// tokenVirtualized asks Windows whether file virtualization is on for this
// process; no when the token cannot tell, as before Vista, which knew none.
func tokenVirtualized() bool {
	process, err := syscall.GetCurrentProcess()
	if err != nil {
		return false
	}
	var token syscall.Token
	if syscall.OpenProcessToken(process, syscall.TOKEN_QUERY, &token) != nil {
		return false
	}
	defer token.Close()
	var enabled, size uint32
	err = syscall.GetTokenInformation(token, syscall.TokenVirtualizationEnabled, (*byte)(unsafe.Pointer(&enabled)),
		uint32(unsafe.Sizeof(enabled)), &size)
	return err == nil && enabled != 0
}

// probeTarget opens target for deleting, which renaming the new file over it
// takes, and closes it again: the right to create files in a folder is not
// the right to delete those of others in it. It asks for that access alone,
// lets others do anything with the file meanwhile, and changes nothing. The
// link itself, where the target is one: the rename replaces the link. A
// missing target is no obstacle.
func probeTarget(target string) error {
	path, err := extendedPath(target)
	if err != nil {
		return &probeError{target, ErrTargetNotDeletable, err}
	}
	name, err := syscall.UTF16PtrFromString(path)
	if err != nil {
		return &probeError{target, ErrTargetNotDeletable, err}
	}
	handle, err := syscall.CreateFile(name, deleteAccess,
		syscall.FILE_SHARE_READ|syscall.FILE_SHARE_WRITE|syscall.FILE_SHARE_DELETE, nil, syscall.OPEN_EXISTING,
		syscall.FILE_FLAG_OPEN_REPARSE_POINT, 0)
	if err == syscall.ERROR_FILE_NOT_FOUND {
		return nil
	}
	if err != nil {
		return &probeError{target, ErrTargetNotDeletable, err}
	}
	syscall.CloseHandle(handle)
	return nil
}
