# The partition writer on a supply that dips in step with it: a sample of
# the dip sweep (lab/dip-sweep, which runs every dip length from 1 to 8
# against periods from one page write to ten block writes), on two devices:
# dips that leave no room for a block write (65 operations) between them
# (every operation, 3 every 67, 8 every 72: the writers fail, marking
# nothing) and dips that do (3 every 68 and 8 every 73, just room; 2 every
# 130, 5 every 150, 4 every 650): each writer's data right and status 0. No cell may mark a block bad
# (nandsim holds them all good), and a step that reports success must leave
# the flash right.
. "$(dirname "$0")/../lib.sh"
"$LAB_DIR/dip-sweep" --cells '1:1 3:67 8:72 3:68 8:73 2:130 5:150 4:650' --boots 2 --out "$PWD/sweep"
