# The example's own folder is where card_session.py is imported from; slotrw and its fixtures
# come from the installed python3-slotrw package.
