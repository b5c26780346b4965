module relauncher

go 1.17
