; The setup's own texts in English and Spanish; the wizard's pages come translated with NSIS.
; Included after the MUI_LANGUAGE lines. Variables in a text are filled in when it is shown.

; Start-menu entries.
LangString QvxLinkStatus ${LANG_ENGLISH} "Status page"
LangString QvxLinkStatus ${LANG_SPANISH} "Página de estado"
LangString QvxLinkLogs ${LANG_ENGLISH} "Log folder"
LangString QvxLinkLogs ${LANG_SPANISH} "Carpeta de registros"
LangString QvxLinkSettings ${LANG_ENGLISH} "Settings (agent.env)"
LangString QvxLinkSettings ${LANG_SPANISH} "Configuración (agent.env)"

; Messages. $1 is sc.exe's own answer, $qvxLogFile the log file the service writes to.
LangString QvxNotRegistered ${LANG_ENGLISH} "The service ${SERVICE} could not be registered:$\r$\n$1"
LangString QvxNotRegistered ${LANG_SPANISH} "No se pudo registrar el servicio ${SERVICE}:$\r$\n$1"
LangString QvxNotStarted ${LANG_ENGLISH} "The service ${SERVICE} did not start; its reason is in$\r$\n$qvxLogFile"
LangString QvxNotStarted ${LANG_SPANISH} "El servicio ${SERVICE} no se inició; el motivo está en$\r$\n$qvxLogFile"
LangString QvxBadParameter ${LANG_ENGLISH} "Setup parameter $qvxBadName is not valid: $qvxBadValue$\r$\n$qvxBadRule"
LangString QvxBadParameter ${LANG_SPANISH} "El parámetro $qvxBadName no es válido: $qvxBadValue$\r$\n$qvxBadRule"
LangString QvxRulePort ${LANG_ENGLISH} "A port is a number from 1 to 65535."
LangString QvxRulePort ${LANG_SPANISH} "Un puerto es un número de 1 a 65535."
LangString QvxRuleText ${LANG_ENGLISH} "Only unaccented letters, digits and . - _ : , + / = @ ~ are allowed."
LangString QvxRuleText ${LANG_SPANISH} "Solo se admiten letras sin tilde, dígitos y . - _ : , + / = @ ~"
LangString QvxRulePath ${LANG_ENGLISH} "Use 1 for the data folder, or a folder path without accents or quotes."
LangString QvxRulePath ${LANG_SPANISH} "Use 1 para la carpeta de datos, o la ruta de una carpeta sin tildes ni comillas."
LangString QvxKeptSettings ${LANG_ENGLISH} "agent.env exists and is kept: /PORT= /TOKEN= /ORIGINS= /STUB= were not applied."
LangString QvxKeptSettings ${LANG_SPANISH} "agent.env ya existe y se conserva: /PORT= /TOKEN= /ORIGINS= /STUB= no se aplicaron."

; The uninstaller's choices.
LangString QvxUnDataName ${LANG_ENGLISH} "Settings, print queue and logs"
LangString QvxUnDataName ${LANG_SPANISH} "Configuración, cola de impresión y registros"
LangString QvxUnMainDesc ${LANG_ENGLISH} "The program, its service and its Start-menu entries."
LangString QvxUnMainDesc ${LANG_SPANISH} "El programa, su servicio y sus entradas del menú Inicio."
LangString QvxUnDataDesc ${LANG_ENGLISH} "agent.env, print_queue.json, the stub files and the log files. Leave unticked to keep them for a later installation."
LangString QvxUnDataDesc ${LANG_SPANISH} "agent.env, print_queue.json, los tickets de prueba y los registros. Déjelo sin marcar para conservarlos para otra instalación."
