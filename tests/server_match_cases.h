// Windows command lines of this project's servers and of their look-alikes: the
// Windows server-match test's table, read without the file system (no folder here
// exists), where the letter case is Windows' own.
#pragma once

#include <string>

struct ServerMatchCase {
  const char* what;
  std::string project_dir;
  std::string command_line;
  bool passes;
};

inline const std::string kProj = R"(C:\proj)";
inline const std::string kDesk = R"(C:\Users\João\Área de Trabalho\loja)";
inline const std::string kCyrillic = R"(C:\Users\Дмитрий\сайт)";
inline const std::string kShare = R"(\\server\share\proj)";

inline const ServerMatchCase kServerMatchCases[] = {
    // servers of the project
    {"venv interpreter, quoted", kProj,
     R"("C:\proj\venv\Scripts\pythonw.exe" "C:\proj\run_prod.py")", true},
    {"venv interpreter, unquoted", kProj, R"(C:\proj\venv\Scripts\python.exe C:\proj\run_prod.py)",
     true},
    {"base interpreter, the venv redirector's child", kProj,
     R"("C:\Users\x\AppData\Local\Programs\Python\Python312\python.exe" "C:\proj\run_prod.py")",
     true},
    {"py launcher with a version", kProj, R"(py -3.12 C:\proj\run_prod.py)", true},
    {"py launcher with a tag", kProj, R"(pyw.exe -V:ContinuumAnalytics/Anaconda39 C:\proj\main.py)",
     true},
    {"unbuffered", kProj, R"(python -u C:\proj\run_prod.py)", true},
    {"-X and its value apart", kProj, R"(python -X utf8 C:\proj\run_prod.py)", true},
    {"-X attached, -W apart, grouped flags, script arguments", kProj,
     R"(python3.12 -Xutf8 -W ignore -Bu C:\proj\run_prod.py -m x)", true},
    {"versioned name in capitals", kProj, R"(C:\Python\PYTHONW3.12.EXE C:\proj\run_prod.py)", true},
    {"a long option and its value", kProj,
     R"(python --check-hash-based-pycs never C:\proj\run_prod.py)", true},
    {"after --", kProj, R"(python -- C:\proj\run_prod.py)", true},
    {"forward slashes", kProj, R"(python.exe C:/proj/run_prod.py)", true},
    {"folder and script in other letter case", kProj, R"(python c:\PROJ\RUN_PROD.PY)", true},
    {"accented folder in other letter case", kDesk,
     R"("C:\Python312\python.exe" "C:\USERS\JOÃO\ÁREA DE TRABALHO\LOJA\run_prod.py")", true},
    {"accented folder in lower case", kDesk,
     R"(python "c:\users\joão\área de trabalho\loja\main.py")", true},
    {"Cyrillic folder in other letter case", kCyrillic, R"(python "c:\users\ДМИТРИЙ\САЙТ\main.py")",
     true},
    {"a subfolder's main.py", kProj, R"(python C:\proj\tarefas\main.py)", true},
    {"folder given with a trailing separator", kProj + "\\", R"(python C:\proj\run_prod.py)", true},
    {"project at a drive's root", R"(E:\)", R"("E:\venv\Scripts\python.exe" "E:\run_prod.py")",
     true},
    {"from the launcher's folder up with ..", kProj, R"(python C:\proj\launcher\..\run_prod.py)",
     true},
    {".. out of the folder and back in", kProj, R"(python C:\proj\..\PROJ\tarefas\main.py)", true},
    {"from another folder in with ..", kProj, R"(python C:\other\..\proj\run_prod.py)", true},
    {".. above the drive's root stays there", kProj, R"(python C:\..\..\proj\run_prod.py)", true},
    {". and doubled separators", kProj, R"(python C:\proj\.\\tarefas\\main.py)", true},
    {"forward and back slashes mixed, .. among them", kProj,
     R"(python C:/proj/tarefas\../run_prod.py)", true},
    {"a UNC path in other letter case", kShare, R"(python \\SERVER\Share\proj\run_prod.py)", true},
    {"a UNC path with forward slashes and ..", kShare,
     R"(python //server/share/proj/tarefas/../main.py)", true},
    // look-alikes
    {"Notepad++ with the script open", kProj,
     R"("C:\Program Files\Notepad++\notepad++.exe" C:\proj\run_prod.py)", false},
    {"VS Code with the script open", kProj,
     R"("C:\Users\x\AppData\Local\Programs\Microsoft VS Code\Code.exe" C:\proj\run_prod.py)",
     false},
    {"IDLE editing the script", kProj,
     R"("C:\Python312\pythonw.exe" "C:\Python312\Lib\idlelib\idle.pyw" -e C:\proj\run_prod.py)",
     false},
    {"a sibling project", kProj, R"(python C:\proj-old\main.py)", false},
    {"another script of the project", kProj, R"(python C:\proj\lib\domain.py)", false},
    {"a script whose name ends like the server's", kProj, R"(python C:\proj\not_main.py)", false},
    {"a module given the script", kProj, R"(python -m flask --app C:\proj\main.py run)", false},
    {"-m among grouped flags, the module attached", kProj,
     R"(python -Bmflask --app C:\proj\main.py run)", false},
    {"code given with -c", kProj, R"(python -c "import runpy" C:\proj\run_prod.py)", false},
    {"code attached to -c", kProj, R"x(python -c"print(1)" C:\proj\run_prod.py)x", false},
    {"script from standard input", kProj, R"(python - C:\proj\run_prod.py)", false},
    {"relative script", kProj, R"(python run_prod.py)", false},
    {"relative script climbing up", kProj, R"(python ..\run_prod.py)", false},
    {"a drive-relative path", kProj, R"(python C:proj\run_prod.py)", false},
    {"a path from the current drive's root", kProj, R"(python \proj\run_prod.py)", false},
    {"the same from the root, forward slashes", kProj, R"(python /proj/run_prod.py)", false},
    {"into the folder, then out with ..", kProj, R"(python C:\proj\tarefas\..\..\run_prod.py)",
     false},
    {"a UNC path to a sibling", kShare, R"(python \\server\share\proj-old\run_prod.py)", false},
    {"a UNC path on another server", kShare, R"(python \\other\share\proj\run_prod.py)", false},
    {"a path that climbs out of the folder", kProj, R"(python C:\proj\..\proj-old\main.py)", false},
    {"a program named like Python only in its folder", kProj,
     R"(C:\python\tool.exe C:\proj\run_prod.py)", false},
    {"a program whose name only starts with python", kProj, R"(pythonista.exe C:\proj\run_prod.py)",
     false},
    {"unquoted folder with blanks: the script ends at the blank", kDesk,
     R"(python C:\Users\João\Área de Trabalho\loja\run_prod.py)", false},
    {"another user's folder", kDesk, R"(python C:\Users\Maria\loja\run_prod.py)", false},
    {"another drive's root", R"(E:\)", R"(python F:\run_prod.py)", false},
    {"empty command line", kProj, "", false},
    {"no project folder", "", R"(python \run_prod.py)", false},
};
