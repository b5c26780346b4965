//go:build windows

package relauncher

import (
	"errors"
	"io/fs"
	"os"
	"syscall"
)

// Not in package syscall.
const errorSharingViolation syscall.Errno = 32

// openStaged opens or creates the staged file at path for reading and
// writing, sharing it for reading only: while it is open no other process
// can write, remove or rename it. It is then emptied.
func openStaged(path string) (*os.File, error) {
	extended, err := extendedPath(path)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	name, err := syscall.UTF16PtrFromString(extended)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	handle, err := syscall.CreateFile(name, syscall.GENERIC_READ|syscall.GENERIC_WRITE, syscall.FILE_SHARE_READ, nil,
		syscall.OPEN_ALWAYS, syscall.FILE_ATTRIBUTE_NORMAL, 0)
	if err != nil {
		return nil, &fs.PathError{Op: "open", Path: path, Err: err}
	}
	file := os.NewFile(uintptr(handle), path)
	if err := file.Truncate(0); err != nil {
		file.Close()
		return nil, err
	}
	return file, nil
}

// isSharingViolation tells whether err is that of another process holding
// the file open without sharing it.
func isSharingViolation(err error) bool {
	return errors.Is(err, errorSharingViolation)
}
