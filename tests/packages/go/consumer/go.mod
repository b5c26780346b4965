module example/app

go 1.17

require relauncher v0.0.0

// The package's folder, copied beside this module's.
replace relauncher => ../relauncher
