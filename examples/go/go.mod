module example/app

go 1.17

require relauncher v0.0.0

// The relauncher's Go package, from its sources; point it at your copy.
replace relauncher => ../../go
