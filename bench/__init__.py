"""marlune's benchmark against its peer libraries: run it with `./dev bench --help`."""
