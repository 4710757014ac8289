; Reading the installer's own command line.
;
; The updater starts the installer as
;     setup.exe [/P | /S] /UPDATE [/R /ARGS program arguments...]
; where the program's arguments are already quoted for the Windows command
; line (quotes, blanks, empty arguments, backslashes). Everything after /ARGS
; is kept as the text it is and later handed to the started program
; unchanged, so the program reads back exactly the arguments it had. Only the
; words before /ARGS are switches of ours.
;
; Limits: NSIS keeps at most 1024 characters of the command line (longer
; program arguments are cut), and NSIS itself reads /S, /NCRC and /D=
; wherever they stand, after /ARGS as well.

!include LogicLib.nsh

Var CommandPassive   ; "1" for /P: progress only, no questions
Var CommandUpdate    ; "1" for /UPDATE: replace the program, keep the rest
Var CommandRestart   ; "1" for /R: start the program when done
Var CommandAllUsers  ; "1" for /ALLUSERS: install for every user (administrators)
Var CommandHasArgs   ; "1" when /ARGS was given
Var CommandArgs      ; the text after /ARGS, unchanged

; Fills the Command* variables from $CMDLINE.
Function ReadCommandLine
  Push $R0 ; the command line
  Push $R1 ; position
  Push $R2 ; character
  Push $R3 ; length
  Push $R4 ; start of the word
  Push $R5 ; "1" inside double quotes
  Push $R6 ; backslashes just read
  Push $R7 ; the word

  StrCpy $CommandPassive 0
  StrCpy $CommandUpdate 0
  StrCpy $CommandRestart 0
  StrCpy $CommandAllUsers 0
  StrCpy $CommandHasArgs 0
  StrCpy $CommandArgs ""

  StrCpy $R0 $CMDLINE
  StrLen $R3 $R0

  ; The program's own path comes first: up to its closing quote, or up to the
  ; first blank. It has no escapes (a path holds no double quote).
  StrCpy $R2 $R0 1 0
  ${If} $R2 == '"'
    StrCpy $R1 1
    ${DoWhile} $R1 < $R3
      StrCpy $R2 $R0 1 $R1
      IntOp $R1 $R1 + 1
      ${IfThen} $R2 == '"' ${|} ${Break} ${|}
    ${Loop}
  ${Else}
    StrCpy $R1 0
    ${DoWhile} $R1 < $R3
      StrCpy $R2 $R0 1 $R1
      ${If} $R2 == " "
      ${OrIf} $R2 == "$\t"
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
  ${EndIf}

  ${Do}
    ; Blanks between words.
    ${DoWhile} $R1 < $R3
      StrCpy $R2 $R0 1 $R1
      ${If} $R2 != " "
      ${AndIf} $R2 != "$\t"
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    ${IfThen} $R1 >= $R3 ${|} ${Break} ${|}

    ; One word, by the rules the program's C runtime splits with: a blank
    ; inside double quotes belongs to the word, and a double quote after an
    ; odd number of backslashes is a plain character.
    StrCpy $R4 $R1
    StrCpy $R5 0
    StrCpy $R6 0
    ${DoWhile} $R1 < $R3
      StrCpy $R2 $R0 1 $R1
      ${If} $R5 == 0
        ${If} $R2 == " "
        ${OrIf} $R2 == "$\t"
          ${Break}
        ${EndIf}
      ${EndIf}
      ${If} $R2 == "\"
        IntOp $R6 $R6 + 1
      ${Else}
        ${If} $R2 == '"'
          IntOp $R2 $R6 % 2
          ${If} $R2 == 0
            IntOp $R5 1 - $R5
          ${EndIf}
        ${EndIf}
        StrCpy $R6 0
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    IntOp $R2 $R1 - $R4
    StrCpy $R7 $R0 $R2 $R4

    ; Switches are compared without regard to case, as NSIS reads its own.
    ${If} $R7 == "/ARGS"
      StrCpy $CommandHasArgs 1
      ; The rest of the line, from the first argument on.
      ${DoWhile} $R1 < $R3
        StrCpy $R2 $R0 1 $R1
        ${If} $R2 != " "
        ${AndIf} $R2 != "$\t"
          ${Break}
        ${EndIf}
        IntOp $R1 $R1 + 1
      ${Loop}
      StrCpy $CommandArgs $R0 "" $R1
      ${Break}
    ${ElseIf} $R7 == "/P"
      StrCpy $CommandPassive 1
    ${ElseIf} $R7 == "/UPDATE"
      StrCpy $CommandUpdate 1
    ${ElseIf} $R7 == "/R"
      StrCpy $CommandRestart 1
    ${ElseIf} $R7 == "/ALLUSERS"
      StrCpy $CommandAllUsers 1
    ${EndIf}
  ${Loop}

  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
