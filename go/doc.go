// Package relauncher lets a Windows program replace its own executable with a
// new version and start again, or simply restart, with relauncher.exe: a
// small helper program that ships with the application, in its folder say.
//
// The program that is to be replaced stages the new executable beside its
// own (app.exe.new beside app.exe), writes it completely, checks it and
// closes it, and then calls
//
//	self, err := os.Executable()
//	...
//	helper := filepath.Join(filepath.Dir(self), "relauncher.exe")
//	err = relauncher.ReplaceAndRestart(helper, self, self+".new")
//
// or, to start a program again with nothing replaced,
//
//	err = relauncher.Restart(helper, self)
//
// The relauncher then gives the calling process 4 seconds from its start to
// finish, ends it if it still runs (with exit code 0), puts the new file in
// place of the target and starts it (or starts the program), with no
// arguments, in the caller's working directory.
//
// # When the call returns, and what to do then
//
// The call returns nil once the relauncher runs and the calling process can
// exit without taking it along. It starts the relauncher outside the caller's
// job object where the job allows that (some launchers run programs in a job
// that is killed as a whole when the program ends, and all in it). Then:
//
//   - If the relauncher is in no job, the call returns at once: nothing takes
//     it down with the caller. That is the usual case.
//   - Otherwise it returns when the relauncher process has ended (having
//     handed its run over to a copy of itself outside the job) or has run for
//     a second, whichever comes first.
//
// A start with CREATE_BREAKAWAY_FROM_JOB that succeeds does not guarantee
// the first. It succeeds when the caller is in no job (the flag then does
// nothing) or when its innermost job allows breakaway. But jobs can be nested
// (Windows 8 and later), and the new process then leaves the innermost job
// and each enclosing one only up to the first that does not allow breakaway:
// that job, and those around it, still hold the relauncher, and kill it when
// they are killed. So the call asks Windows whether the relauncher is in any
// job (IsProcessInJob), and waits if it is. The relauncher cannot leave such
// a job either, and the wait runs out.
//
// Then either
//
//   - exit now (recommended): save what must be saved, close your files and
//     return from main, or call os.Exit(0). The relauncher goes on at the end
//     of its 4 seconds, so exiting early does not make the update quicker,
//     but nothing of yours is cut short. Or
//   - keep running until the relauncher ends the process, 4 seconds after it
//     started. It is ended as by TerminateProcess: deferred functions do not
//     run and files that are not closed lose what is not written.
//
// The relauncher ends the process that started it, and that is the one that
// calls ReplaceAndRestart or Restart. Call them from the program that is to
// be replaced, not from a helper process that it starts.
//
// If the calling process runs in a job object that lets no process out and
// is killed when the caller ends, the relauncher is killed with it and
// nothing is replaced or started.
//
// # Errors
//
// An error means that no relauncher runs; keep running the old version.
// Each path must be absolute: a drive letter and a backslash or slash
// ("C:\App\app.exe", "C:/App/app.exe"), a share ("\\server\share\app.exe")
// or a device path ("\\?\C:\App\app.exe"). It must not hold a double quote,
// which no Windows file name can. An empty path, a relative one ("app.exe",
// "C:app.exe", "\App\app.exe") and one with a double quote get an error
// wrapping ErrEmptyPath, ErrRelativePath or ErrQuoteInPath, before anything
// is started. When relauncher.exe cannot be started, the error wraps the
// Windows error: errors.Is(err, fs.ErrNotExist) when there is no file at
// relauncherPath. When the call waits (see above) and the program at
// relauncherPath ends meanwhile with an exit code other than 0, which
// relauncher.exe never gives, the error wraps ErrExitedWithError and names
// the exit code: it is no working relauncher. When the call returns at once,
// such a program is not noticed.
//
// The paths are checked the same way on every system, but only Windows can
// start the relauncher: elsewhere a call with good paths returns an error.
//
// # Before downloading an update
//
// CanReplace(target) tells whether this process can replace target at all:
// nil if it can. A per-machine install under Program Files, say, cannot
// write to its own folder, and the relauncher would start the old version
// again; the error says why, so that the application can send the user to
// an installer instead of downloading an update that would not take:
//
//	if err := relauncher.CanReplace(self); errors.Is(err, relauncher.ErrFolderNotWritable) {
//		// errors.Is(err, fs.ErrPermission): send the user to the installer
//	}
//
// It checks the path as the other calls do, refuses a target inside an
// Electron archive (ErrInsideArchive: a name on the path before the last ends
// in ".asar", in any case), and creates and deletes a file with a name of its
// own in the target's folder (ErrFolderNotWritable, wrapping the file
// system's error when either fails).
//
// # Updating from a signed feed
//
// CheckForUpdate asks a feed, a signed JSON manifest on a web server,
// whether a newer version is out, and Download fetches it beside the
// executable, checked:
//
//	update, err := relauncher.CheckForUpdate(ctx, relauncher.Feed{
//		URL:       "https://updates.example.com/app/latest.json",
//		PublicKey: publicKeyPEM, // built into the application
//		Product:   "Example App",
//		Version:   "1.4.2", // the running version
//	})
//	if err != nil || update == nil {
//		return err // nil, nil: this version is the latest
//	}
//	staged, err := update.Download(ctx, self) // self + ".new"
//	...
//	err = relauncher.ReplaceAndRestart(helper, self, staged)
//
// The manifest's signature ("<manifest URL>.sig": DER ECDSA P-256 over
// SHA-256, as "openssl dgst -sha256 -sign key.pem" makes it) is verified
// over the manifest's exact bytes before anything in it is read; a signature
// by any of the keys in PublicKey is taken. Then the manifest must be for
// Product, not expired, and its file at an address allowed as below. Only a
// version newer than the running one is offered, number by number ("1.10"
// is newer than "1.9"). Addresses must be https, or http to this machine
// (localhost, 127.x.y.z, [::1]): every redirect is checked before it is
// followed, at most 5 of them, none from https to http, and an address
// that is not allowed is refused before anything is looked up or sent.
//
// The executable that the check is for is this process's own
// (os.Executable). A file "<executable>.new" found before the feed is asked
// is what an update that did not take left behind (the relauncher could not
// put it in place): the check removes it and returns ErrUpdateDidNotTake
// without asking the feed, so that an update that cannot take is not
// downloaded again and again; the next check goes on to the feed. If another
// instance holds that file open, it is handing an update over: ErrUpdateBusy,
// and nothing is touched. A newer release whose file has the SHA-256 of
// the running executable is mislabelled (ErrUpdateMislabelled): updating
// would start the same program again, which would find the same update.
//
// Download writes the file to target + ".new", checks its length and SHA-256
// and flushes it to disk. It then keeps the file open until the process
// exits: on Windows with read sharing only, so that no other instance can
// remove or overwrite it before the relauncher, which ends this process
// first, puts it in place. Hand it over right away. Elsewhere the file is
// opened plainly, and nothing keeps other processes from it. On any failure
// the staged file is removed. Update.OnProgress, when set, is told of each
// piece written; Update.StallTimeout (30 seconds when zero) ends a download
// that receives nothing for that long, but one that keeps arriving is never
// cut short.
//
// Every error of the two calls wraps one of these, for errors.Is, names the
// cause and the address or file, and wraps the error underneath where there
// is one (such as an *fs.PathError):
//
//   - ErrInvalidFeed, ErrPublicKey: the Feed given is wrong; nothing was
//     asked. Fix the application.
//   - ErrFeedInsecure: an address is not https or local http.
//   - ErrFeedTransport: the feed could not be reached or read (no
//     connection, untrusted certificate, a status other than 200, too many
//     redirects, a stall, a body cut short). Try again later.
//   - ErrFeedSignature, ErrFeedProduct, ErrFeedExpired, ErrFeedMalformed:
//     the feed cannot be trusted or read; do not update, and tell the
//     feed's publisher.
//   - ErrDownloadMismatch: the file downloaded is not the one the feed
//     describes. Nothing is kept.
//   - ErrDownloadFile: the staged file cannot be written beside the
//     executable; errors.Is(err, fs.ErrPermission) under Program Files.
//   - ErrUpdateMislabelled, ErrUpdateDidNotTake, ErrUpdateBusy: see above.
//
// # The command line
//
// The calls start the relauncher with the command line
// "RELAUNCHER" "TARGET" "NEWFILE" or "RELAUNCHER" RESTART "PROGRAM", each
// path in double quotes as it is. The relauncher knows no escape character:
// a backslash before a quote is just a backslash. Go's os/exec would quote by
// another rule; this package builds the command line itself.
package relauncher
