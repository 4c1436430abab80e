#!/bin/bash
# families from line $2 to $3 of the list with binary $1
for f in $(sed -n "$2,$3p" /tmp/lead/fams.txt); do /usr/bin/python3 /tmp/explore/famrun.py $f 67000 67030 $1 2>&1; done
