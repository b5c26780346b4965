package relauncher

import (
	"os"
	"sync"
)

// The staged files that Download has completed, by path, held open until
// the process exits so that no other instance can remove or overwrite them
// before the relauncher, which ends this process first, puts them in place.
// Being reachable from here, they are never closed by the garbage collector.
var held = struct {
	sync.Mutex
	files map[string]*os.File
}{files: map[string]*os.File{}}

func hold(path string, file *os.File) {
	held.Lock()
	defer held.Unlock()
	held.files[path] = file
}

// release closes the held file at path, if any.
func release(path string) {
	held.Lock()
	defer held.Unlock()
	if file, ok := held.files[path]; ok {
		file.Close()
		delete(held.files, path)
	}
}

func isHeld(path string) bool {
	held.Lock()
	defer held.Unlock()
	_, ok := held.files[path]
	return ok
}
