// Copies of a signed-in account with a bucket and a folder: the volume count, a dry run, a copy
// stopped half way, and a copy whose progress moves while "Дополнительно" stays open, to the
// end, then a check of that copy, and a copy Yandex refuses the token for. Screenshots of the
// account before, during and after a copy, after the check and in the sign-in-again state.
import { ask, card, check, env, note, openDetails, same, scenario, shots, text, until } from './lib.mjs';

const address = env('STASHWELL_PAGE');
const closing = (j) => j.locator(':scope > *').last();

await scenario(async (open) => {
  const page = await open();
  await page.goto(address);
  const a = card(page, 'stashwell');
  await text(a.heading, env('LOGIN'), 'signed in');
  await text(a.stepNum(1), '✓', 'step 1 ticked');
  await text(a.stepNum(2), '✓', 'step 2 ticked');
  check(await a.field('В облачный бакет').isChecked(), 'bucket tile on');
  check(await a.field('В папку или на внешний диск').isChecked(), 'folder tile on');
  await text(a.msg('bucket'), 'Бакет подключён.', 'bucket connected');
  check(await a.button('Начать копию').isEnabled(), 'ready to copy');
  await text(a.box('job'), '', 'no job yet');
  // The start at login is offered beside the repeat, off until chosen.
  const atLogin = a.field('Запускать программу при входе в систему — тогда копии идут и без открытого окна');
  check(!(await atLogin.isChecked()), 'no start at login yet');
  await shots(page, 'signed-in');

  // The volume count.
  await a.button('Посчитать объём').click();
  const volume = a.box('volume');
  await text(volume, 'Пересчитать', 'the count ends', { contains: true });
  for (const want of [
    `Почта ${env('VOLUME_MAIL')}`,
    `Диск ${env('VOLUME_DISK')}`,
    'Фото с телефона (безлимит) 2 КБ',
    `Всего ${env('VOLUME_TOTAL')}`,
    'Столько места понадобится в бакете или на диске.',
  ])
    await text(volume, want, 'volume figure', { contains: true });

  // A dry run copies nothing.
  await a.button('Сверить с копией').click();
  const job = a.box('job');
  await text(job, 'Подсчёт готов. Ничего не копировалось.', 'dry run done', { contains: true });
  same(await ask('bucket-size'), '0', 'the bucket after a dry run');

  // A copy stopped while the Disk is held.
  await ask('hold', 'on');
  await a.button('Начать копию').click();
  await a.button('Остановить').waitFor();
  check(await a.button('Начать копию').isDisabled(), 'no second start while one runs');
  check(await a.button('Сверить с копией').isDisabled(), 'no dry run while one runs');
  await text(job, 'Не закрывайте программу и не выключайте компьютер. Засыпать он не будет.', 'running', { contains: true });
  // Stopped while the Disk's files are on their way, so the stop has to wait for them.
  let running = '';
  await until(async () => /^Диск$/m.test((running = await job.innerText())), 'the Disk part starts').catch(
    (e) => {
      throw new Error(`${e.message}\n  the job box: ${JSON.stringify(running)}`);
    },
  );
  await a.button('Остановить').click();
  await text(job, 'Останавливаю…', 'stopping', { contains: true });
  await ask('hold', 'off');
  await text(job, 'Копия остановлена. При следующем запуске продолжится с того же места.', 'stopped', { contains: true });
  check(!(await a.button('Остановить').isVisible()), 'the stop button hides');

  // A copy of what is new since, paced: its progress moves while "Дополнительно" stays open.
  await ask('more-files');
  await ask('pace', '500');
  const more = a.details('Дополнительно');
  await openDetails(more);
  await a.button('Начать копию').click();
  const seen = new Set();
  // The screenshots run beside the watch, not in it: on a loaded machine they take seconds, and
  // the progress lines shown meanwhile would go unseen.
  let shooting = null;
  await until(async () => {
    const t = (await job.innerText()).replace(/\s+/g, ' ');
    const m = t.match(/скопировано \d+ из \d+ \S+ · \S+ \S+ из \S+ \S+ \(\d+%\)/g);
    if (m) for (const line of m) seen.add(line);
    if (m && !shooting) {
      shooting = shots(page, 'copy-running');
      shooting.catch(() => {}); // awaited below; this only keeps an early failure from going unhandled
    }
    check(await more.evaluate((d) => d.open), '"Дополнительно" closed while the progress moved');
    return t.includes('Готово: всё скопировано.');
  }, 'the copy ends');
  await shooting;
  note(`progress lines seen: ${[...seen].join(' | ')}`);
  check(seen.size >= 2, `the progress moved: ${[...seen].join(' | ')}`);
  check(await more.evaluate((d) => d.open), '"Дополнительно" stays open');
  await ask('pace', '0');
  await shots(page, 'copy-finished');

  // The check of the finished copy: everything equal to what Yandex lists, nothing copied again.
  const before = await ask('bucket-size');
  // The three buttons read apart: the check's says that it mends, and a line tells them apart.
  await text(a.root.locator('[data-k="buttons-help"]'), '«Сверить» только считает', 'the buttons told apart', { contains: true });
  await a.button('Проверить и исправить копию').click();
  await text(job, 'Готово: всё проверенное совпадает с Яндексом.', 'the check ends', { contains: true });
  same(await ask('bucket-size'), before, 'the bucket after a check of an intact copy');
  check(await a.button('Начать копию').isEnabled(), 'ready to copy again after the check');
  await shots(page, 'check-finished');

  // Yandex no longer takes the token: the account asks to sign in again, not a generic error.
  await ask('token', 'refused');
  await a.button('Начать копию').click();
  await text(a.step(1), 'Войдите снова.', 'the sign-in-again state', { contains: true });
  // The sign-in button says so; a build without a Yandex application of its own opens the
  // fallback way instead.
  if (await a.button('Войти снова').count()) check(await a.button('Войти снова').isVisible(), 'the sign-in button says so');
  else check(await a.details('Запасной способ').evaluate((d) => d.open), 'the fallback way opens');
  await shots(page, 'sign-in-again');
  await ask('token', 'accepted');
});
