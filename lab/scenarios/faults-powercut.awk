# The cut points of faults-powercut, from the trace of a whole flashing
# ("op N erase B" and "op N program B" lines from labparts' trace, chip
# blocks B) and its operation count `total`. Prints "N CUT BROWNOUT
# WHERE" for the points of device `device` of `devices`: N numbers all the
# points, CUT is the operation torn, BROWNOUT the operations failing before
# it, WHERE names the operation ("firmware.16.page.63", "scrub.set.erase",
# ...). plan=sample takes a few of the boundaries, a few even points and one
# brown-out; plan=full every boundary, `even` points spread evenly and
# several brown-outs; plan=backup (the trace of "backup" alone) every
# boundary of its blocks and of the cookie's clear and set around them,
# plan=backup-sample three of those. fota_first, scrub_first and
# system_first are the first chip blocks of those partitions (lab/chip.env).
BEGIN {
    if (fota_first == "" || scrub_first == "" || system_first == "") {
        print "faults-powercut.awk: give -v fota_first=, scrub_first= and system_first= (lab/chip.env)" > "/dev/stderr"
        exit 2
    }
}
function part(b) {
    if (b < fota_first) return "firmware." b
    if (b < scrub_first) return "fota." (b - fota_first)
    if (b < system_first) return (written ? "scrub.set" : "scrub.clear")
    return "chip." b
}
{
    if ($1 != "op" || $3 != "erase") next
    blocks++
    op[blocks] = $2
    name[blocks] = part($4)
    if ($4 < scrub_first) written = 1
    if ($4 < fota_first) {
        if (!first_fw) first_fw = blocks
        last_fw = blocks
    } else if ($4 < scrub_first) {
        if (!first_fota) first_fota = blocks
        last_fota = blocks
        fotas++
    } else if ($4 < system_first) {
        if (written) set = blocks; else clear = blocks
    }
}
function erase_of(k) { return op[k] }
function page_of(k, p) { return op[k] + 1 + p }
function last_of(k) { return (k < blocks ? op[k + 1] : total + 1) - 1 }
function add(cut, brown) {
    if (cut < 1 || cut > total) return
    key = cut " " brown
    if (key in seen) return
    seen[key] = 1
    points[++npoints] = key
}
function boundaries(k) {
    if (!k) return
    add(erase_of(k), 0)
    add(page_of(k, 0), 0)
    add(last_of(k), 0)
}
function where(cut,   k) {
    for (k = blocks; k > 1 && op[k] > cut; k--) ;
    return cut == op[k] ? name[k] ".erase" : name[k] ".page." (cut - op[k] - 1)
}
END {
    if (plan == "backup") {
        boundaries(clear)
        for (k = first_fota; k && k <= last_fota; k++)
            boundaries(k)
        boundaries(set)
        if (set) add(page_of(set, 1), 0)
    } else if (plan == "backup-sample") {
        add(page_of(fotas > 1 ? first_fota + 1 : first_fota, 0), 0)
        add(last_of(last_fota), 0)
        if (set) add(page_of(set, 0), 0)
    } else if (plan == "full") {
        boundaries(clear)
        boundaries(first_fw)
        boundaries(last_fw)
        for (k = first_fota; k && k <= last_fota; k++)
            boundaries(k)
        boundaries(set)
        if (set) add(page_of(set, 1), 0)
        for (i = 1; i <= even; i++)
            add(int(i * total / (even + 1) + 0.5), 0)
        # Brown-outs: in the middle of "firmware", over the start of the
        # backup, from "firmware" into the backup, before the cookie.
        add(page_of(first_fw + 8, 20), 8)
        add(page_of(first_fota + 1, 0), 32)
        add(page_of(first_fota, 10), 200)
        if (set) add(erase_of(set), 64)
    } else {
        if (clear) add(erase_of(clear), 0)
        add(page_of(first_fw, 0), 0)
        add(int(total / 2 + 0.5), 0)
        add(last_of(last_fw), 0)
        add(erase_of(first_fota), 0)
        if (fotas > 1) add(page_of(first_fota + 1, 0), 0)
        if (set) {
            add(page_of(set, 0), 0)
            add(page_of(set, 1), 0)
        }
        add(erase_of(first_fw + 8), 20)
    }
    for (i = 1; i <= npoints; i++) {
        split(points[i], f, " ")
        if ((i - 1) % devices == device - 1)
            print i, f[1], f[2], where(f[1])
    }
}
