# The example's own folder is where signer.py is imported from; slotrw and its fixtures come
# from the installed python3-slotrw package, slotrw-make-cac-db from the slotrw package.
