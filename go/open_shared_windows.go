//go:build windows

package relauncher

import (
	"io/fs"
	"os"
	"syscall"
)

// openShared opens path for reading and lets other processes read, write,
// rename and delete it meanwhile, which os.Open does not: the running
// executable is hashed while another instance may ask to replace it, or the
// relauncher rename over it.
func openShared(path string) (*os.File, error) {
	extended, err := extendedPath(path)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	name, err := syscall.UTF16PtrFromString(extended)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	handle, err := syscall.CreateFile(name, syscall.GENERIC_READ,
		syscall.FILE_SHARE_READ|syscall.FILE_SHARE_WRITE|syscall.FILE_SHARE_DELETE, nil, syscall.OPEN_EXISTING,
		syscall.FILE_ATTRIBUTE_NORMAL, 0)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	return os.NewFile(uintptr(handle), path), nil
}
