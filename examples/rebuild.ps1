# rebuild.ps1: builds, and again whenever something below src changes
while ($true) {
    $watch = Start-Process tolvane -ArgumentList '-d', 'src', '-s' `
        -NoNewWindow -PassThru
    $null = $watch.Handle
    try {
        nmake
        $watch.WaitForExit()
    } finally {
        if (-not $watch.HasExited) { $watch.Kill() }
    }
    if ($watch.ExitCode -ne 0) { break }    # src cannot be watched
}
