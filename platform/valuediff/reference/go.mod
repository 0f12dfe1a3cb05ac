module valuediff

go 1.19
