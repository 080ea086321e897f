# Target images: filled in with the target toolchain
