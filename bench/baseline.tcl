# The floor for the launcher's start: the same window, widgets and options as
# LauncherApp's constructor and build_ui, with the status its first check shows when
# nothing listens on the port, and nothing else.
# usage: wish baseline.tcl PORT
set url "http://localhost:[lindex $argv 0]"

# The layout's figures are pixels at 96 DPI, scaled as the launcher scales them.
proc px {args} {
    lmap n $args {expr {round($n * [tk scaling] * 72.0 / 96.0)}}
}

wm title . Vaskel
wm geometry . [px 420]x[px 260]
wm minsize . {*}[px 420 260]
wm protocol . WM_DELETE_WINDOW {destroy .}

frame .c -padx [px 22] -pady [px 20]
pack .c -fill both -expand 1
label .c.title -text Vaskel -font {{Segoe UI} 18 bold}
pack .c.title -anchor w
label .c.subtitle -text "Servidor interno de abertura remota" -font {{Segoe UI} 10}
pack .c.subtitle -anchor w -pady [px 2 16]
label .c.status -text "Status: verificando..." -font {{Segoe UI} 11 bold}
pack .c.status -anchor w -pady [px 0 8]
label .c.url -text $url -font {{Segoe UI} 10}
pack .c.url -anchor w -pady [px 0 18]
frame .c.actions
pack .c.actions -fill x
button .c.actions.start -text "Iniciar sistema" -command vaskel_start_server
pack .c.actions.start -side left -fill x -expand 1 -padx [px 0 6]
button .c.actions.stop -text Parar -command vaskel_stop_server
pack .c.actions.stop -side left -fill x -expand 1 -padx [px 6 6]
button .c.actions.browser -text "Abrir navegador" -command vaskel_open_browser
pack .c.actions.browser -side left -fill x -expand 1 -padx [px 6 0]
label .c.footer -text "Mantenha esta janela aberta enquanto o sistema estiver em uso." \
    -font {{Segoe UI} 9}
pack .c.footer -anchor w -pady [px 18 0]

# The window grows to what its widgets ask for, as the launcher's does.
update idletasks
lassign [px 420 260] min_width min_height
set width [expr {max($min_width, [winfo reqwidth .])}]
set height [expr {max($min_height, [winfo reqheight .])}]
if {$width != $min_width || $height != $min_height} {
    wm geometry . ${width}x$height
    wm minsize . $width $height
}

# The first status: nothing listens.
.c.status configure -text "Status: parado"
.c.actions.start configure -state normal
.c.actions.stop configure -state disabled
.c.actions.browser configure -state disabled
